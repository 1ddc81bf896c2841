#include "zarndb-lib/http/h2_session.h"

#include <boost/asio/ssl/stream.hpp>

namespace zarndb::http {

// Placeholder until the nghttp2 session lands: refuses the connection.
Task<void> serve_h2(boost::asio::ip::tcp::socket& stream, ConnectionControl&, std::string) {
  boost::system::error_code ec;
  stream.close(ec);
  co_return;
}

Task<void> serve_h2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, ConnectionControl&,
                    std::string) {
  boost::system::error_code ec;
  stream.lowest_layer().close(ec);
  co_return;
}

}  // namespace zarndb::http
