#pragma once
// HTTP/2 over one connection (nghttp2), for h2 by ALPN and cleartext h2c with
// prior knowledge. `initial` holds bytes already read from the connection (the
// client preface when the server sniffed it). Returns when the connection ends.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "zarndb-lib/http/connection.h"

namespace zarndb::http {

Task<void> serve_h2(boost::asio::ip::tcp::socket& stream, ConnectionControl& control, std::string initial);
Task<void> serve_h2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, ConnectionControl& control,
                    std::string initial);

}  // namespace zarndb::http
