/*
 * Runs a tree of contexts in which an ending spreads from parent to children. A child holds its
 * parent strongly, while the callback it registers there holds only weak pointers, so no ownership
 * cycle forms. Timer, cancellation and the parent's callback all lead to terminar(), where the
 * first cause wins and later ones are ignored.
 */
#include "red/contexto.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace fjdx {

const Error& errCancelado() {
  static const Error e = Error::nuevo("context canceled", Fallo::cancelado);
  return e;
}
const Error& errPlazo() {
  static const Error e = Error::nuevo("context deadline exceeded", Fallo::plazo);
  return e;
}

Contexto::Contexto(asio::io_context& ioc) : ioc_(ioc) {}

Contexto::~Contexto() = default;

Ctx Contexto::raiz(asio::io_context& ioc) { return Ctx(new Contexto(ioc)); }

Ctx Contexto::hijo(const Ctx& padre) {
  Ctx c(new Contexto(padre->ioc_));
  c->padre_ = padre;
  c->plazo_ = padre->plazo_;
  std::weak_ptr<Contexto> debil = c;
  c->enPadre_ = padre->alTerminar([debil, padre = std::weak_ptr<Contexto>(padre)] {
    auto h = debil.lock();
    auto p = padre.lock();
    if (h && p) h->terminar(p->error());
  });
  // alTerminar registers nothing on a context that has already ended, so a child of one has to be
  // ended here.
  if (padre->terminado()) c->terminar(padre->error());
  return c;
}

Ctx Contexto::conPlazo(const Ctx& padre, Reloj::duration d) {
  Ctx c = hijo(padre);
  auto cuando = Reloj::now() + d;
  // With 5 s left on the parent and a `d` of 10 s, the inherited plazo_ stays and no timer is
  // made; the parent's end reaches the child through its callback.
  if (c->plazo_ && *c->plazo_ <= cuando) return c;  // the parent's deadline comes first
  c->plazo_ = cuando;
  if (c->terminado()) return c;
  c->reloj_ = std::make_unique<asio::steady_timer>(c->ioc_, cuando);
  std::weak_ptr<Contexto> debil = c;
  c->reloj_->async_wait([debil](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto h = debil.lock()) h->terminar(errPlazo());
  });
  return c;
}

void Contexto::cancelar() {
  if (ioc_.get_executor().running_in_this_thread()) {
    terminar(errCancelado());
  } else {
    asio::post(ioc_, [self = shared_from_this()] { self->terminar(errCancelado()); });
  }
}

bool Contexto::terminado() const {
  std::lock_guard l(mu_);
  return fin_;
}

Error Contexto::error() const {
  std::lock_guard l(mu_);
  return err_;
}

void Contexto::terminar(const Error& causa) {
  std::vector<std::function<void()>> avisos;
  {
    std::lock_guard l(mu_);
    if (fin_) return;
    fin_ = true;
    err_ = causa.ok() ? errCancelado() : causa;
    // Callbacks are moved out under the lock but run after its release: a child's callback calls
    // error() on this context, which locks the same non-recursive mutex.
    for (auto& [id, f] : avisos_) avisos.push_back(std::move(f));
    avisos_.clear();
  }
  if (reloj_) reloj_->cancel();
  enPadre_.soltar();
  for (auto& f : avisos) f();
}

Contexto::Registro Contexto::alTerminar(std::function<void()> f) {
  std::lock_guard l(mu_);
  if (fin_) return Registro();
  auto id = siguiente_++;
  avisos_.emplace(id, std::move(f));
  return Registro(weak_from_this(), id);
}

Contexto::Registro& Contexto::Registro::operator=(Registro&& o) noexcept {
  if (this != &o) {
    soltar();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Contexto::Registro::soltar() {
  // Ids start at 1, so 0 means nothing is registered and a repeated call does nothing.
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) {
    std::lock_guard l(c->mu_);
    c->avisos_.erase(id_);
  }
  id_ = 0;
  ctx_.reset();
}

}  // namespace fjdx
