#include "tolvar/utils/email.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/loopback.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/configuration.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::utils {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::at_path;
using test_support::expect_error;
using test_support::SmtpSink;
using test_support::TempDirTest;

const char* const kSmtpKeys[] = {
    "email.default_domain", "email.smtp.host",    "email.smtp.port",
    "email.smtp.starttls",  "email.smtp.ssl",     "email.smtp.username",
    "email.smtp.password",  "email.smtp.timeout",
};

class EmailTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The user's own configuration and password must not leak in.
    for (const char* key : kSmtpKeys) configuration().set(key, nullptr);
    ::unsetenv("TOLVAR_SMTP_PASSWORD");
  }
  void TearDown() override {
    configuration().reload();
    ::unsetenv("TOLVAR_SMTP_PASSWORD");
  }
};

std::string decoded_data(const Value& leaf) {
  // The sink hands the leaf's bytes over in base64; decode them here.
  const std::string& text = leaf.as_dict().at("data").as_text();
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Every node of the MIME tree, depth first, with the parser's defects.
void collect(const Value& node, std::vector<Value>& out) {
  out.push_back(node);
  if (const Value* parts = node.as_dict().find("parts"))
    for (const Value& part : parts->as_list()) collect(part, out);
}

void expect_no_defects(const Value& record) {
  std::vector<Value> nodes;
  collect(at_path(record, {"tree"}), nodes);
  for (const Value& node : nodes) {
    EXPECT_EQ(to_json(node.as_dict().at("defects")), "[]")
        << "in " << node.as_dict().at("content_type").as_text();
  }
}

std::size_t longest_raw_line(const Value& record) {
  const std::string& raw = at_path(record, {"raw"}).as_text();
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  return longest;
}

TEST_F(EmailTest, PlainMessageArrivesWhole) {
  SmtpSink sink(at("sink"));
  std::string body =
      "Line one\n.\n..two dots\n.hidden\n" + std::string(120, 'x') + "\nend\n";
  EmailMsg message({.from_email = "tolvar@lab.example",
                    .to_email = "bob@lab.example, carol@lab.example; dave",
                    .subject = "Tolvar Report - job: nightly",
                    .body = body,
                    .default_domain = "lab.example"});
  message.send(sink.settings());

  Value got = sink.only_message();
  EXPECT_EQ(at_path(got, {"mail_from"}).as_text(), "tolvar@lab.example");
  EXPECT_EQ(to_json(at_path(got, {"rcpt_tos"})),
            R"(["bob@lab.example", "carol@lab.example", "dave@lab.example"])");
  EXPECT_EQ(at_path(got, {"headers", "From"}).as_text(), "tolvar@lab.example");
  EXPECT_EQ(at_path(got, {"headers", "To"}).as_text(),
            "bob@lab.example, carol@lab.example, dave@lab.example");
  EXPECT_EQ(at_path(got, {"headers", "Subject"}).as_text(),
            "Tolvar Report - job: nightly");
  EXPECT_EQ(at_path(got, {"headers", "MIME-Version"}).as_text(), "1.0");
  EXPECT_TRUE(at_path(got, {"date"}).is_text()) << "Date not readable";
  EXPECT_TRUE(std::regex_match(
      at_path(got, {"headers", "Message-ID"}).as_text(),
      std::regex("<[0-9]+\\.[0-9]+\\.[0-9a-f]{16}@[A-Za-z0-9.-]+>")));
  EXPECT_EQ(
      to_json(at_path(got, {"header_names"})),
      R"(["Date", "From", "To", "Subject", "Message-ID", "MIME-Version", )"
      R"("Content-Type", "Content-Transfer-Encoding"])");
  EXPECT_EQ(at_path(got, {"tree", "content_type"}).as_text(), "text/plain");
  EXPECT_EQ(at_path(got, {"tree", "charset"}).as_text(), "utf-8");
  EXPECT_EQ(at_path(got, {"tree", "text"}).as_text(), body);
  expect_no_defects(got);
}

TEST_F(EmailTest, SubjectsAndBodiesAreEncodedAndComeBackExactly) {
  SmtpSink sink(at("sink"));
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  struct Row {
    const char* name;
    std::string subject;
    std::string body;
    const char* encoding;
  } rows[] = {
      {"long ASCII subject folds", "Tolvar Report -  " + words, "plain\n",
       "7bit"},
      {"non-ASCII subject", "Rapport – tâche «nuit» ✓ " + words + "€",
       "plain\n", "7bit"},
      {"text that looks encoded", "see =?utf-8?B?Zm9v?= here", "plain\n",
       "7bit"},
      {"empty subject", "", "plain\n", "7bit"},
      {"non-ASCII body", "body", "Résumé: 5 € — ok\ttab \nnext\n",
       "quoted-printable"},
      {"over-long body line", "body", std::string(1200, 'y') + " =\n",
       "quoted-printable"},
  };
  for (const auto& row : rows) {
    EmailMsg({.from_email = "a@x.example",
              .to_email = "b@x.example",
              .subject = row.subject,
              .body = row.body})
        .send(sink.settings());
  }
  auto got = sink.messages();
  ASSERT_EQ(got.size(), std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(at_path(got[i], {"headers", "Subject"}).as_text(), rows[i].subject);
    EXPECT_EQ(at_path(got[i], {"tree", "text"}).as_text(), rows[i].body);
    EXPECT_EQ(at_path(got[i], {"tree", "transfer_encoding"}).as_text(),
              rows[i].encoding);
    EXPECT_LE(longest_raw_line(got[i]), 78u);
    const std::string& raw = at_path(got[i], {"raw"}).as_text();
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    }));
    expect_no_defects(got[i]);
  }
}

TEST_F(EmailTest, HtmlGoesAsThePreferredAlternative) {
  SmtpSink sink(at("sink"));
  std::string html = "<html><body><p>Résumé {of} the run</p></body></html>\n";
  EmailMsg({.from_email = "a@x.example",
            .to_email = "b@x.example",
            .subject = "s",
            .body = "plain text\n",
            .html_email = true,
            .html_body = html})
      .send(sink.settings());
  // Asking for HTML without any gives the plain message; HTML without the
  // flag is left out.
  EmailMsg({.from_email = "a@x.example",
            .to_email = "b@x.example",
            .subject = "s",
            .body = "plain text\n",
            .html_email = true})
      .send(sink.settings());
  EmailMsg({.from_email = "a@x.example",
            .to_email = "b@x.example",
            .subject = "s",
            .body = "plain text\n",
            .html_body = html})
      .send(sink.settings());

  auto got = sink.messages();
  ASSERT_EQ(got.size(), 3u);
  const Value& tree = at_path(got[0], {"tree"});
  EXPECT_EQ(at_path(tree, {"content_type"}).as_text(), "multipart/alternative");
  const List& parts = at_path(tree, {"parts"}).as_list();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(at_path(parts[0], {"content_type"}).as_text(), "text/plain");
  EXPECT_EQ(at_path(parts[0], {"text"}).as_text(), "plain text\n");
  EXPECT_EQ(at_path(parts[1], {"content_type"}).as_text(), "text/html");
  EXPECT_EQ(at_path(parts[1], {"charset"}).as_text(), "utf-8");
  EXPECT_EQ(at_path(parts[1], {"text"}).as_text(), html);
  expect_no_defects(got[0]);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(at_path(got[i], {"tree", "content_type"}).as_text(), "text/plain");
    EXPECT_EQ(at_path(got[i], {"tree", "text"}).as_text(), "plain text\n");
  }
}

TEST_F(EmailTest, AttachmentsGoAsMixedPartsWithTheirBytes) {
  SmtpSink sink(at("sink"));
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  struct File {
    std::string name;
    std::string data;
    const char* type;
  } files[] = {
      {"run.log", "log line é\n", "text/plain"},
      {"résumé.txt", "résumé\r\n", "text/plain"},
      {"blob.bin", every_byte + every_byte, "application/octet-stream"},
      {"shot.PNG", "\x89PNG\r\n\x1a\n" + every_byte, "image/png"},
      {"name \"quoted\".dat", "q", "application/octet-stream"},
  };
  List paths;
  for (const auto& f : files) paths.push_back(write(f.name, f.data).string());
  EmailMsg({.from_email = "a@x.example",
            .to_email = "b@x.example",
            .subject = "files",
            .body = "see attached\n",
            .attachments = paths,
            .html_email = true,
            .html_body = "<p>see attached</p>\n"})
      .send(sink.settings());

  Value got = sink.only_message();
  expect_no_defects(got);
  const Value& tree = at_path(got, {"tree"});
  EXPECT_EQ(at_path(tree, {"content_type"}).as_text(), "multipart/mixed");
  const List& parts = at_path(tree, {"parts"}).as_list();
  ASSERT_EQ(parts.size(), 1 + std::size(files));
  EXPECT_EQ(at_path(parts[0], {"content_type"}).as_text(),
            "multipart/alternative");
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].name);
    const Value& part = parts[i + 1];
    EXPECT_EQ(at_path(part, {"content_type"}).as_text(), files[i].type);
    EXPECT_EQ(at_path(part, {"disposition"}).as_text(), "attachment");
    EXPECT_EQ(at_path(part, {"filename"}).as_text(), files[i].name);
    EXPECT_EQ(at_path(part, {"transfer_encoding"}).as_text(), "base64");
    EXPECT_EQ(decoded_data(part), files[i].data);
  }
  EXPECT_LE(longest_raw_line(got), 998u);
}

TEST_F(EmailTest, AttachmentThatCannotBeReadIsNamedAndNothingIsSent) {
  SmtpSink sink(at("sink"));
  std::string missing = at("missing.log").string();
  EmailMsg message({.from_email = "a@x.example",
                    .to_email = "b@x.example",
                    .subject = "s",
                    .body = "b\n",
                    .attachments = missing});
  expect_error(
      [&] { message.send(sink.settings()); }, "FileNotFoundError",
      "[Errno 2] open failed: No such file or directory: '" + missing + "'");
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(EmailTest, RecipientsAreSplitAndBareNamesCompleted) {
  configuration().set("email.default_domain", "conf.example");
  struct Row {
    const char* name;
    Value to;
    std::string domain;
    std::vector<std::string> expected;
  } rows[] = {
      {"one text, every separator",
       "a@x.org, b@x.org;c@x.org \t d; ,;",
       "x.org",
       {"a@x.org", "b@x.org", "c@x.org", "d@x.org"}},
      {"a list, each item split",
       Value::list({"a", "b@y.org; c", "<d@z.org>"}),
       "x.org",
       {"a@x.org", "b@y.org", "c@x.org", "d@z.org"}},
      {"the configured domain",
       "root, e@x.org",
       "",
       {"root@conf.example", "e@x.org"}},
      {"nothing", nullptr, "x.org", {}},
      {"only separators", " ,; ", "x.org", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EmailMsg message(
        {.from_email = "me", .to_email = row.to, .default_domain = row.domain});
    EXPECT_EQ(message.to_addresses(), row.expected);
  }
  configuration().set("email.default_domain", nullptr);
  EXPECT_EQ(EmailMsg({.from_email = "me", .to_email = "root"}).to_addresses(),
            std::vector<std::string>{"root"});
  EXPECT_EQ(EmailMsg({.to_email = "root"}).from_addresses(),
            std::vector<std::string>{os::login_name()});
}

TEST_F(EmailTest, DisplayNamesStayWithTheirAddress) {
  struct Row {
    const char* name;
    Value to;
    std::vector<std::string> addresses;
    std::string shown;  // the To line of the logged content
  } rows[] = {
      {"name and address",
       "Alice <alice@x.org>",
       {"alice@x.org"},
       "Alice <alice@x.org>"},
      {"several words, no blank before the bracket",
       "Alice  B. Smith<alice@x.org>",
       {"alice@x.org"},
       "\"Alice B. Smith\" <alice@x.org>"},
      {"quoted name with a comma, among others",
       "\"Doe, J.\" <j@x.org>; bob, carol dave",
       {"j@x.org", "bob@lab.example", "carol@lab.example", "dave@lab.example"},
       "\"Doe, J.\" <j@x.org>, bob@lab.example, carol@lab.example, "
       "dave@lab.example"},
      {"escapes in a quoted name",
       R"("say \"hi\" \\o/" <h@x.org>)",
       {"h@x.org"},
       R"("say \"hi\" \\o/" <h@x.org>)"},
      {"brackets inside a quoted name",
       "\"a <b>\" <ab@x.org>",
       {"ab@x.org"},
       "\"a <b>\" <ab@x.org>"},
      {"bare name in brackets completed",
       "Root <root>",
       {"root@lab.example"},
       "Root <root@lab.example>"},
      {"non-ASCII name",
       Value::list({"Jörg Müller <jm@x.org>"}),
       {"jm@x.org"},
       "Jörg Müller <jm@x.org>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EmailMsg message({.from_email = "me@x.org",
                      .to_email = row.to,
                      .default_domain = "lab.example"});
    EXPECT_EQ(message.to_addresses(), row.addresses);
    std::string content = message.get_content();
    EXPECT_NE(content.find("\nTo: " + row.shown + "\n"), std::string::npos)
        << content;
  }

  // What a mail reader makes of the headers on the wire.
  SmtpSink sink(at("sink"));
  EmailMsg({.from_email = "Tolvar Bot <bot@x.org>",
            .to_email = "Jörg Müller <jm@x.org>, \"Doe, J.\" <j@x.org>, "
                        "Alice <alice@x.org>, carol@x.org",
            .subject = "s",
            .body = "b\n"})
      .send(sink.settings());
  Value got = sink.only_message();
  EXPECT_EQ(at_path(got, {"mail_from"}).as_text(), "bot@x.org");
  EXPECT_EQ(to_json(at_path(got, {"rcpt_tos"})),
            R"(["jm@x.org", "j@x.org", "alice@x.org", "carol@x.org"])");
  EXPECT_EQ(at_path(got, {"headers", "From"}).as_text(),
            "Tolvar Bot <bot@x.org>");
  EXPECT_EQ(at_path(got, {"headers", "To"}).as_text(),
            "Jörg Müller <jm@x.org>, \"Doe, J.\" <j@x.org>, Alice "
            "<alice@x.org>, carol@x.org");
  expect_no_defects(got);
}

TEST_F(EmailTest, BadHeaderValuesAreRefusedNamingTheHeader) {
  struct Row {
    const char* name;
    EmailFields fields;
    const char* kind;
    const char* message;
  } rows[] = {
      {"LF in the subject",
       {.to_email = "b", .subject = "hi\nBcc: eve@evil.example"},
       "ValueError",
       "EmailMsg subject: 'hi\\nBcc: eve@evil.example' holds a line break (CR "
       "or LF), "
       "which would end the Subject header"},
      {"CR in the subject",
       {.to_email = "b", .subject = "hi\r"},
       "ValueError",
       "EmailMsg subject: 'hi\\r' holds a line break (CR or LF), which would "
       "end the "
       "Subject header"},
      {"CRLF in a recipient",
       {.to_email = "b@x.org\r\nBcc: eve@evil.example"},
       "ValueError",
       "EmailMsg to_email: 'b@x.org\\r\\nBcc: eve@evil.example' holds a line "
       "break (CR or "
       "LF), which would end the To header"},
      {"LF in a listed sender",
       {.from_email = Value::list({"a@x.org", "c\n"}), .to_email = "b"},
       "ValueError",
       "EmailMsg from_email: 'c\\n' holds a line break (CR or LF), which would "
       "end the "
       "From header"},
      {"LF in an attachment name",
       {.to_email = "b", .attachments = "/tmp/a\nb"},
       "ValueError",
       "EmailMsg attachments: '/tmp/a\\nb' holds a line break (CR or LF), "
       "which would end "
       "the Content-Disposition header"},
      {"non-ASCII address",
       {.to_email = "jörg@x.org"},
       "ValueError",
       "EmailMsg to_email: address 'jörg@x.org' is not plain ASCII"},
      {"text after the angle brackets",
       {.to_email = "Bob <bob@x.org> Jr"},
       "ValueError",
       "EmailMsg to_email: 'Bob <bob@x.org> Jr' is not an e-mail address"},
      {"an address where the display name goes",
       {.to_email = "a@x.org Alice <alice@x.org>"},
       "ValueError",
       "EmailMsg to_email: 'a@x.org Alice <alice@x.org>' is not an e-mail "
       "address"},
      {"unterminated quote",
       {.to_email = "\"Bob <bob@x.org>"},
       "ValueError",
       "EmailMsg to_email: '\"Bob <bob@x.org>' is not an e-mail address"},
      {"empty angle brackets",
       {.to_email = "Bob <>"},
       "ValueError",
       "EmailMsg to_email: 'Bob <>' is not an e-mail address"},
      {"quote without angle brackets",
       {.to_email = "\"Bob\" bob@x.org"},
       "ValueError",
       "EmailMsg to_email: '\"Bob\" bob@x.org' is not an e-mail address"},
      {"two at signs",
       {.to_email = "a@b@x.org"},
       "ValueError",
       "EmailMsg to_email: 'a@b@x.org' is not an e-mail address"},
      {"empty domain",
       {.to_email = "a@"},
       "ValueError",
       "EmailMsg to_email: 'a@' is not an e-mail address"},
      {"recipient of the wrong kind",
       {.to_email = 5},
       "TypeError",
       "EmailMsg to_email: expected a text or a list of texts, got int"},
      {"attachment of the wrong kind",
       {.to_email = "b", .attachments = Value::list({1})},
       "TypeError",
       "EmailMsg attachments: expected a text or a list of texts, got int"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error([&] { EmailMsg message(row.fields); }, row.kind, row.message);
  }
}

TEST_F(EmailTest, ContentShowsTheHeadersAndThePlainBody) {
  write("secret.txt", "attachment body\n");
  EmailMsg message({.from_email = "a@x.example",
                    .to_email = Value::list({"b@x.example", "c@x.example"}),
                    .subject = "Rapport – é",
                    .body = "Hello\nworld\n",
                    .attachments = at("secret.txt").string(),
                    .html_email = true,
                    .html_body = "<p>html only</p>"});
  std::string content = message.get_content();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      content, m, std::regex("\nDate: ([^\n]*)\nMessage-ID: (<[^\n]*>)\n")));
  EXPECT_TRUE(std::regex_match(
      m[1].str(),
      std::regex(
          "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
          "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}")));
  EXPECT_EQ(
      content,
      "From: a@x.example\nTo: b@x.example, c@x.example\nSubject: Rapport – é\n"
      "Date: " +
          m[1].str() + "\nMessage-ID: " + m[2].str() + "\n\nHello\nworld\n");
  // The same Date and Message-ID go on the wire.
  std::string wire = message.as_string();
  EXPECT_EQ(wire.find("Date: " + m[1].str() + "\r\n"), 0u);
  EXPECT_NE(wire.find("\r\nMessage-ID: " + m[2].str() + "\r\n"),
            std::string::npos);
}

TEST_F(EmailTest, AuthenticatesWithoutEverShowingThePassword) {
  SmtpSink sink(at("sink"), "alice", "s3cret-pw");
  EmailMsg message({.from_email = "a@x.example",
                    .to_email = "b@x.example",
                    .subject = "s",
                    .body = "b\n"});
  SmtpSettings settings = sink.settings();
  settings.username = "alice";
  settings.password = "wrong-pw";
  std::string server = "smtp://127.0.0.1:" + std::to_string(sink.port());
  expect_error(
      [&] { message.send(settings); }, "ConnectionError",
      "cannot send mail through " + server + ": Login denied (SMTP reply 535)");
  settings.password = "s3cret-pw";
  message.send(settings);
  // The password may come from the environment instead.
  ::setenv("TOLVAR_SMTP_PASSWORD", "s3cret-pw", 1);
  settings.password.reset();
  message.send(settings);
  auto got = sink.messages();
  ASSERT_EQ(got.size(), 2u);
  for (const Value& record : got) {
    EXPECT_TRUE(at_path(record, {"authenticated"}).as_bool());
    EXPECT_EQ(at_path(record, {"raw"}).as_text().find("s3cret"),
              std::string::npos);
  }
  EXPECT_EQ(message.get_content().find("s3cret"), std::string::npos);
}

TEST_F(EmailTest, SettingsComeFromTheConfigurationWhenNotGiven) {
  SmtpSink sink(at("sink"));
  configuration().set("email.smtp.host", "127.0.0.1");
  configuration().set("email.smtp.port", sink.port());
  configuration().set("email.smtp.timeout", 10);
  configuration().set("email.default_domain", "conf.example");
  EmailMsg(
      {.from_email = "bot", .to_email = "erin", .subject = "s", .body = "b\n"})
      .send();
  Value got = sink.only_message();
  EXPECT_EQ(at_path(got, {"mail_from"}).as_text(), "bot@conf.example");
  EXPECT_EQ(to_json(at_path(got, {"rcpt_tos"})), R"(["erin@conf.example"])");

  struct Row {
    const char* key;
    Value value;
    const char* message;
  } rows[] = {
      {"email.smtp.port", "25",
       "configuration key email.smtp.port: expected a port number "
       "(1-65535), got '25'"},
      {"email.smtp.port", 70000,
       "configuration key email.smtp.port: expected a port number "
       "(1-65535), got 70000"},
      {"email.smtp.starttls", "yes",
       "configuration key email.smtp.starttls: expected true or "
       "false, got 'yes'"},
      {"email.smtp.timeout", 0,
       "configuration key email.smtp.timeout: expected a number of "
       "seconds, got 0"},
      {"email.smtp.host", "mail host",
       "SMTP host 'mail host' is not a host name"},
      // The error shows the kind of a password, never the value.
      {"email.smtp.password", 271828,
       "configuration key email.smtp.password: expected a text, got int"},
  };
  EmailMsg message(
      {.from_email = "bot", .to_email = "erin", .subject = "s", .body = "b\n"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    for (const char* key : kSmtpKeys) configuration().set(key, nullptr);
    configuration().set("email.smtp.host", "127.0.0.1");
    configuration().set("email.smtp.port", sink.port());
    configuration().set("email.smtp.timeout", 10);
    configuration().set(row.key, row.value);
    expect_error([&] { message.send(); }, "ValueError", row.message);
  }
}

TEST_F(EmailTest, DeliveryFailuresNameTheServer) {
  SmtpSink sink(at("sink"));
  int free_port = os::net::pick_free_port("127.0.0.1");
  EmailMsg message({.from_email = "a@x.example",
                    .to_email = "b@x.example",
                    .subject = "s",
                    .body = "b\n"});
  std::string sink_url = "smtp://127.0.0.1:" + std::to_string(sink.port());
  struct Row {
    const char* name;
    SmtpSettings settings;
    std::string message;
  } rows[] = {
      {"nobody listening",
       {.host = "127.0.0.1", .port = free_port, .timeout = milliseconds(5000)},
       "cannot send mail through smtp://127.0.0.1:" +
           std::to_string(free_port) + ": Couldn't connect to server"},
      {"STARTTLS required but not offered",
       {.host = "127.0.0.1",
        .port = sink.port(),
        .starttls = true,
        .timeout = milliseconds(5000)},
       "cannot send mail through " + sink_url + ": Requested SSL level failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error([&] { message.send(row.settings); }, "ConnectionError",
                 row.message);
  }
  EXPECT_TRUE(sink.messages().empty());
  expect_error([&] { EmailMsg({.from_email = "a"}).send(sink.settings()); },
               "ValueError", "EmailMsg: no recipient to send the message to");
}

TEST_F(EmailTest, SilentServerCostsAtMostTheTimeout) {
  // Accepts connections in the kernel's backlog and never says a word.
  test_support::Listener listener = test_support::listen_loopback();
  const int port = listener.port;

  configuration().set("email.smtp.timeout", 1);
  EmailMsg message({.from_email = "a@x.example",
                    .to_email = "b@x.example",
                    .subject = "s",
                    .body = "b\n"});
  auto start = std::chrono::steady_clock::now();
  expect_error([&] { message.send({.host = "127.0.0.1", .port = port}); },
               "ConnectionError",
               "cannot send mail through smtp://127.0.0.1:" +
                   std::to_string(port) + ": Timeout was reached");
  // Without the bound the call would wait for a greeting forever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // SIGINT ends the wait as an interrupt, not as a delivery failure.
  interrupt::raise_flag();
  try {
    message.send(
        {.host = "127.0.0.1", .port = port, .timeout = milliseconds(20'000)});
    ADD_FAILURE() << "no interrupt";
  } catch (const KeyboardInterrupt&) {
  }
  EXPECT_FALSE(interrupt::pending());
}

TEST(SmtpSettings, FromNamedArguments) {
  SmtpSettings s = SmtpSettings::from_kwargs(Dict{{"host", "mail.example"},
                                                  {"port", 587},
                                                  {"starttls", true},
                                                  {"ssl", nullptr},
                                                  {"username", "bot"},
                                                  {"password", "pw"},
                                                  {"timeout", 2.5}});
  EXPECT_EQ(s.host, "mail.example");
  EXPECT_EQ(s.port, 587);
  EXPECT_EQ(s.starttls, true);
  EXPECT_EQ(s.ssl, std::nullopt);
  EXPECT_EQ(s.username, "bot");
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.timeout, milliseconds(2500));
  struct Row {
    Dict kwargs;
    const char* message;
  } rows[] = {
      {Dict{{"server", "x"}},
       "send() got an unexpected keyword argument 'server'"},
      {Dict{{"port", "25"}}, "send() argument 'port' must be int, not str"},
      {Dict{{"host", 1}}, "send() argument 'host' must be str, not int"},
      {Dict{{"timeout", "5"}},
       "send() argument 'timeout' must be a number of seconds, not str"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    expect_error([&] { SmtpSettings::from_kwargs(row.kwargs); }, "TypeError",
                 row.message);
  }
}

}  // namespace
}  // namespace tolvar::utils
