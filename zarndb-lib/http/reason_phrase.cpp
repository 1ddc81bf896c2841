/*
 * Takes the phrase from Boost.Beast's status table, giving empty text for a code outside 100 to
 * 999 or unknown to Beast.
 */
#include "zarndb-lib/http/reason_phrase.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace zarndb::http {

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  namespace bhttp = boost::beast::http;
  const std::string_view text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return text == "<unknown-status>" ? std::string_view() : text;
}

}  // namespace zarndb::http
