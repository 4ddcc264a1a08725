#pragma once
// The phone-notification sender: publishes an Aviso to one ntfy topic as
// ntfy's JSON message, POSTed to the server's root address.
//
// ntfy() only builds the sender (no input or output). Each call of the sender
// makes one request, bounded by the caller's context and by a 15-second
// overall limit, over a connection the sender keeps alive for a while (two
// at most); it never sends a notification twice and never logs (its callers
// report its error). An empty topic sends nothing and reports no error. An
// answer with status 300 or more is the error "HTTP <status>". Any number of
// tasks may call one sender at once (on the io thread); its connections are
// closed when the last copy of the sender is gone.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "comun/error.hpp"
#include "comun/tipos.hpp"
#include "red/contexto.hpp"

namespace fjdx {

using Enviar = std::function<asio::awaitable<Error>(Ctx, Aviso)>;

Enviar ntfy(std::string tema, std::string servidor);

// The server to use: the configured address, or the build's default when
// none is configured.
std::string servidorNtfy(std::string_view configurado);

// The published message: {"click","message","priority","tags":["printer"],
// "title","topic"}, compact, keys in alphabetical order.
std::string cuerpoNtfy(const std::string& tema, const Aviso& a);

}  // namespace fjdx
