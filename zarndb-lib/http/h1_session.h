#pragma once
// HTTP/1.1 over one connection (Beast): keep-alive, streamed request and
// response bodies. `initial` holds bytes already read from the connection.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "zarndb-lib/http/connection.h"

namespace zarndb::http {

Task<void> serve_h1(boost::asio::ip::tcp::socket& stream, ConnectionControl& control, std::string initial);
Task<void> serve_h1(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, ConnectionControl& control,
                    std::string initial);

}  // namespace zarndb::http
