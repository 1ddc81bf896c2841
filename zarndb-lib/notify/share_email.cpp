/*
 * Builds the subject and the two bodies of a share notification from the sharer's name, the paths,
 * the permission text and the link. One pass over the paths fills an HTML list and a plain-text
 * list in the same order, and these are then set into fixed templates. The functions keep no
 * state, so they can be called in any order and from several threads.
 */
#include "zarndb-lib/notify/share_email.h"

namespace zarndb::notify {

namespace {

constexpr std::string_view kFolderSymbol = "\xF0\x9F\x93\x81";  // U+1F4C1
constexpr std::string_view kPageSymbol = "\xF0\x9F\x93\x84";    // U+1F4C4

// Puts line breaks between the lines and none after the last; an empty list gives an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the ampersands it writes are not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string share_email_list_item(std::string_view path) {
  return "      <li style=\"padding:4px 0;\">" + std::string(path.ends_with('/') ? kFolderSymbol : kPageSymbol) + " " +
         html_escape(path) + "</li>";
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    // Without the cast, a byte above 127 could be negative where char is signed, and u >> 4 would
    // not be a valid index into kHex. The two UTF-8 bytes of "é", C3 and A9, become "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == '_' || c == '~';
    // "%" itself is not kept, so encoding a path twice changes it: a blank becomes "%20" and then
    // "%2520".
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string share_permission_label(std::string_view permissions) {
  // Whole texts are compared, letter by letter and in order; another combination falls through and
  // is shown as it is.
  if (permissions == "crudlify") return "Full access";
  if (permissions == "crudl...") return "Can edit";
  if (permissions == "cr..l..." || permissions == ".r..l..." || permissions == "-r--l---") return "View only";
  return std::string(permissions);
}

ShareEmail build_share_notification_email(std::string_view sharer_name, const std::vector<std::string>& paths,
                                          std::string_view permissions, std::string_view link) {
  std::vector<std::string> html_items, text_items;
  for (const std::string& p : paths) {
    html_items.push_back(share_email_list_item(p));
    text_items.push_back("  - " + p);
  }
  const std::string label = share_permission_label(permissions);
  ShareEmail mail;
  mail.subject = std::string(sharer_name) + " shared files with you";
  // The joined list items form a single element here, and the outer join puts the line breaks
  // around them. With no paths that element is an empty line between the list tags.
  const std::vector<std::string> html = {
      "<!DOCTYPE html>",
      "<html>",
      "<body style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;margin:0;padding:0;"
      "background:#f6f8fa;\">",
      "  <div style=\"max-width:560px;margin:40px auto;background:#ffffff;border-radius:8px;border:1px solid #d0d7de;"
      "overflow:hidden;\">",
      "    <div style=\"padding:32px;\">",
      "      <h2 style=\"margin:0 0 16px;color:#24292f;font-size:20px;\">" + html_escape(sharer_name) +
          " shared files with you</h2>",
      "      <div style=\"margin-bottom:20px;\">",
      "        <div style=\"font-size:14px;color:#57606a;margin-bottom:8px;font-weight:600;\">Files:</div>",
      "        <ul style=\"list-style:none;padding:0;margin:0;font-size:14px;color:#24292f;\">",
      join(html_items),
      "        </ul>",
      "      </div>",
      "      <div style=\"margin-bottom:24px;font-size:14px;color:#57606a;\">",
      "        Permission: <strong style=\"color:#24292f;\">" + label + "</strong>",
      "      </div>",
      "      <a href=\"" + html_escape(link) +
          "\" style=\"display:inline-block;padding:10px 24px;background:#e87400;color:#ffffff;text-decoration:none;"
          "border-radius:6px;font-weight:600;font-size:14px;\">View Files</a>",
      "    </div>",
      "    <div style=\"padding:16px 32px;background:#f6f8fa;border-top:1px solid #d0d7de;font-size:12px;"
      "color:#57606a;\">",
      "      Sent from ZarnDB",
      "    </div>",
      "  </div>",
      "</body>",
      "</html>",
  };
  mail.html_body = join(html);
  // Plain text takes the name, paths and link unescaped; entities such as "&amp;" would show up
  // literally and break a copied link.
  mail.text_body = std::string(sharer_name) + " shared files with you\n\nFiles:\n" + join(text_items) +
                   "\n\nPermission: " + label + "\n\nView Files: " + std::string(link) + "\n\n--\nSent from ZarnDB";
  return mail;
}

}  // namespace zarndb::notify
