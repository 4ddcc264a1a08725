#pragma once
// The HTTP steps of the two Beast users (the HTTP client and the control
// server), under a context; no other file includes this header.
//
// leerHTTP reads a message's header, or the rest of the message. It is
// Beast's async_read_header and async_read written as the loop they
// are inside Beast: http::async_read_some until the parser has what was
// asked for, or a step fails. The results are theirs: the step's verdict and
// error (need_buffer when a buffer body is full, body_limit, end_of_stream,
// partial_message, …) and the bytes the parser took, summed over the steps.
// The one difference is size: each stream then has one Beast read operation
// (read_some) instead of three (read_some, and the read loop once per
// condition), and the whole read chain of an operation is tens of kilobytes.
//
// Like Beast's, it sets the parser's eagerness first (off for the header,
// on for the message). A parser that already has what was asked for
// returns at once, with no error and nothing read. Each step is awaited
// through bajo(ctx): a context that ends cuts the step in flight (see
// bajo.hpp); a stream's own time-outs (beast::tcp_stream's expiry) apply to
// every step as they would to the loop inside Beast.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <tuple>

#include "red/bajo.hpp"

namespace fjdx {

enum class HastaHTTP {
  cabecera,  // until the header is whole (async_read_header)
  fin,       // until the message is whole (async_read)
};

template <class Stream, class Parser>
asio::awaitable<std::tuple<Error, boost::system::error_code, std::size_t>> leerHTTP(
    Stream& s, boost::beast::flat_buffer& buf, Parser& p, const Ctx& ctx, HastaHTTP hasta) {
  // As Beast's own: a header read stops at the header's end; a message read
  // parses as much of the body as each step brings.
  p.eager(hasta == HastaHTTP::fin);
  std::size_t total = 0;
  while (!(hasta == HastaHTTP::cabecera ? p.is_header_done() : p.is_done())) {
    auto [fin, ec, n] = co_await boost::beast::http::async_read_some(s, buf, p, bajo(ctx));
    total += n;
    if (fin || ec) co_return std::make_tuple(std::move(fin), ec, total);
  }
  co_return std::make_tuple(Error(), boost::system::error_code(), total);
}

// escribirHTTP writes a whole message the same way: Beast's async_write is a
// serializer and a loop of http::async_write_some until the serializer is
// done, and written out here the stream keeps one Beast write operation per
// message type instead of three nested ones. The results are the loop's:
// the step's verdict and error, and the bytes written, summed.
template <class Stream, bool esPeticion, class Cuerpo, class Campos>
asio::awaitable<std::tuple<Error, boost::system::error_code, std::size_t>> escribirHTTP(
    Stream& s, const boost::beast::http::message<esPeticion, Cuerpo, Campos>& m, const Ctx& ctx) {
  boost::beast::http::serializer<esPeticion, Cuerpo, Campos> sr(m);
  std::size_t total = 0;
  while (!sr.is_done()) {
    auto [fin, ec, n] = co_await boost::beast::http::async_write_some(s, sr, bajo(ctx));
    total += n;
    if (fin || ec) co_return std::make_tuple(std::move(fin), ec, total);
  }
  co_return std::make_tuple(Error(), boost::system::error_code(), total);
}

}  // namespace fjdx
