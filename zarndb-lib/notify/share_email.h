#pragma once
// The mail that tells a user that files were shared with them: its subject,
// HTML body and plain-text body. Pure text functions; the sharing API's
// notification task hands the texts to send_email, the same for every
// recipient of one share.

#include <string>
#include <string_view>
#include <vector>

namespace zarndb::notify {

struct ShareEmail {
  std::string subject;
  std::string html_body;
  std::string text_body;
};

// `permissions` is the share's eight-letter text, `link` the link to open
// ("{base}/?page=files&path={percent_encode_path(first path or "/")}").
ShareEmail build_share_notification_email(std::string_view sharer_name, const std::vector<std::string>& paths,
                                          std::string_view permissions, std::string_view link);

// "&", "<", ">" and '"' replaced by their entities, ampersand first.
std::string html_escape(std::string_view text);
// One line of the HTML file list: six blanks, the item with a folder symbol
// for a path ending in "/" and a page symbol otherwise.
std::string share_email_list_item(std::string_view path);
// Every byte outside A-Z a-z 0-9 - . / _ ~ as "%XX" (upper-case hex).
std::string percent_encode_path(std::string_view path);
// "Full access", "Can edit", "View only", or the text itself.
std::string share_permission_label(std::string_view permissions);

}  // namespace zarndb::notify
