#pragma once
// MIME and header encodings of a mail message (RFC 2045, 2047, 2231,
// 5322), private to tolvar.utils.email. Every result is 7-bit ASCII with
// CRLF line ends and lines within 78 characters where the input allows.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::utils::mime {

/// LF, CRLF and lone CR all become CRLF.
std::string crlf_lines(std::string_view text);
/// Whether CRLF text may go as it is: ASCII without NUL, lines within 998.
bool fits_7bit(std::string_view crlf_text);
/// Quoted-printable of CRLF text, hard line breaks kept.
std::string quoted_printable(std::string_view crlf_text);
/// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64(std::string_view data);

/// "Name: value" folded, without the final CRLF; a value that is not
/// plain printable ASCII goes as UTF-8 encoded-words ("=?utf-8?B?...?=").
std::string unstructured_header(std::string_view name, std::string_view value);
/// A display name as a header phrase: atoms as they are, other printable
/// ASCII as a quoted string, anything else as UTF-8 encoded-words; with
/// `encoded` false, as a reader sees it (quoted where needed, never
/// encoded).
std::string phrase(std::string_view name, bool encoded);
/// "Name: a, b, c" folded after commas.
std::string address_header(std::string_view name,
                           const std::vector<std::string>& addresses);
/// A header parameter: name="x" for a plain ASCII value, else
/// name*=utf-8''percent-encoded (RFC 2231).
std::string parameter(std::string_view attribute, std::string_view value);
/// The content type guessed from the extension; application/octet-stream
/// when it is not known.
std::string content_type_for(const std::filesystem::path& path);
/// "Tue, 02 Jan 2024 15:04:05 +0100", in local time.
std::string date_header_value(std::chrono::system_clock::time_point when);
/// `count` random hexadecimal digits.
std::string random_hex(std::size_t count);

}  // namespace tolvar::utils::mime
