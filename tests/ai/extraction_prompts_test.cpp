// The extraction prompt: its exact text, how it is filled, and the one request
// that sends it to the model server (against the fake on loopback).
#include "ai/extraction_prompts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "fakes/fake_model_server.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;

// Hex-encodes the SHA-256 digest of `text` with OpenSSL's one-shot EVP_Digest. Each byte gives two
// lowercase digits, high nibble first, so byte 0x3c becomes "3c" and a SHA-256 result is 64
// characters.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // No engine is passed. `size` receives the digest length actually written, and only that many
  // bytes of the buffer are read below.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Splits on '\n' only and keeps empty pieces, so "a\n\nb" gives "a", "", "b". A trailing line feed
// yields a final empty line, which is why the line count below also pins whether the template ends
// with one.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    // When no line feed remains, the piece runs to the end of the text; otherwise it stops just
    // before the '\n'.
    lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Overlapping matches count too, because each search resumes one byte after the previous match
// start: "aaa" holds "aa" twice.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Byte length, code-point count and digest together make any edit of the template fail here,
// whitespace included. The byte count exceeds the code-point count because the text holds
// multi-byte UTF-8 characters such as the arrow and the box-drawing rules.
TEST(ExtractionPrompt, TemplateIsByteExact) {
  EXPECT_EQ(EXTRACTION_PROMPT.size(), 3114u);
  EXPECT_EQ(platform::count_code_points(EXTRACTION_PROMPT), 3025u);
  EXPECT_EQ(sha256_hex(EXTRACTION_PROMPT), "9a453ec62500f70697dbf0d43cda263e3b96af97258de32190379f418e9b64c5");

  const auto lines = lines_of(EXTRACTION_PROMPT);
  ASSERT_EQ(lines.size(), 71u);
  // Without a final line feed, the last split piece is the closing instruction rather than an
  // empty string.
  EXPECT_NE(EXTRACTION_PROMPT.back(), '\n');
  EXPECT_EQ(lines[0], "You are ZELVA's V1.3 EXTRACT-ONLY ingest engine.");
  EXPECT_EQ(lines[7], "ACTIVE_USER: {ACTIVE_USER}");
  EXPECT_EQ(lines[11], "{INPUT_TEXT}");
  EXPECT_EQ(lines[46], "  RULE 1: First-person → ACTIVE_USER's name verbatim (\"{ACTIVE_USER}\").");
  EXPECT_EQ(lines[70], "Output the JSON object only. No prose before, no prose after.");
  // `rule` holds the indexes of the separator lines, not rule numbers.
  for (int rule : {6, 10, 14}) EXPECT_EQ(lines[static_cast<std::size_t>(rule)], "─────────");
  // The user placeholder sits on the ACTIVE_USER line and in RULE 1, and the text placeholder
  // once; the filling test relies on these counts.
  EXPECT_EQ(count(EXTRACTION_PROMPT, "{ACTIVE_USER}"), 2u);
  EXPECT_EQ(count(EXTRACTION_PROMPT, "{INPUT_TEXT}"), 1u);
}

TEST(ExtractionPrompt, FillingIsLiteralAndNameFirst) {
  // Name and text go in unchanged: quotes, spaces and line feeds are neither
  // trimmed nor escaped.
  const std::string text = "  \"quoted\"\nsecond line \\n ";
  std::string filled = fill_extraction_prompt(text, " Ana \"A\" ");
  auto lines = lines_of(filled);
  // Two spaces follow the colon: one from the template and one leading the name, which is not
  // trimmed.
  EXPECT_EQ(lines[7], "ACTIVE_USER:  Ana \"A\" ");
  EXPECT_EQ(lines[11], "  \"quoted\"");
  EXPECT_EQ(lines[12], "second line \\n ");
  EXPECT_NE(filled.find("verbatim (\" Ana \"A\" \")."), std::string::npos);
  EXPECT_EQ(count(filled, "{ACTIVE_USER}"), 0u);
  EXPECT_EQ(count(filled, "{INPUT_TEXT}"), 0u);

  // A name holding the text placeholder receives the text; placeholders in
  // the text stay as they are.
  filled = fill_extraction_prompt("see {ACTIVE_USER} and {INPUT_TEXT}", "Bo{INPUT_TEXT}");
  lines = lines_of(filled);
  EXPECT_EQ(lines[7], "ACTIVE_USER: Bosee {ACTIVE_USER} and {INPUT_TEXT}");
  EXPECT_EQ(lines[11], "see {ACTIVE_USER} and {INPUT_TEXT}");
}

TEST(ExtractionPrompt, RequestSendsTheFilledPromptToTheSettingsModel) {
  FakeModelServer fake;
  const std::string text = "I shipped the release on Friday.\n\nMara reviewed the budget.";
  auto reply = request_extraction(text, {.model = "gemma3:1b", .active_user = "Teodan"}, fake.model_server());
  ASSERT_TRUE(reply.ok()) << reply.error();

  auto sent = fake.requests_to("/api/generate");
  ASSERT_EQ(sent.size(), 1u);
  // The body must carry the settings' model, the prompt filled from the same text and user name,
  // and "stream": false, so that the server returns one whole answer.
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "gemma3:1b");
  EXPECT_EQ(body["prompt"], fill_extraction_prompt(text, "Teodan"));
  EXPECT_EQ(body["stream"], false);

  // The fake answers one group per paragraph.
  ASSERT_EQ(reply->groups.size(), 2u);
  // Two paragraphs split by a blank line come back as two groups. The first-person first paragraph
  // reads with the active user as actor.
  EXPECT_EQ(reply->groups[0].source_text, "I shipped the release on Friday.");
  ASSERT_EQ(reply->groups[0].ashrus.size(), 1u);
  EXPECT_EQ(reply->groups[0].ashrus[0].karta_actor, "Teodan");
  EXPECT_EQ(reply->groups[1].ashrus[0].karta_actor, "Mara");
}

// Each failure kind is told apart by its error text: a server status error, an unreadable answer,
// an answer without groups, and no listener at all.
TEST(ExtractionPrompt, RequestErrorsKeepTheirTexts) {
  FakeModelServer fake;
  const ExtractionSettings settings{.model = "gemma3:4b", .active_user = "User"};

  FakeReply server_error;
  server_error.status = 500;
  fake.script("/api/generate", server_error);
  auto reply = request_extraction("a note", settings, fake.model_server());
  ASSERT_FALSE(reply.ok());
  // rfind(prefix, 0) == 0 is a starts-with test, because the search is only tried at position 0.
  EXPECT_EQ(reply.error().rfind("gemma_error:", 0), 0u) << reply.error();

  // The generator supplies the model's answer text; its two string arguments are ignored here.
  fake.set_generator([](const std::string&, const std::string&) { return std::string("no object here"); });
  reply = request_extraction("a note", settings, fake.model_server());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "v4 parse failed; raw response head: no object here");

  fake.set_generator([](const std::string&, const std::string&) { return std::string("{\"groups\": []}"); });
  reply = request_extraction("a note", settings, fake.model_server());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "v4 returned zero groups");

  // Nothing listens: the offline prefix that makes the worker retry.
  ModelServer gone = fake.model_server();
  // Port 1 on loopback stands for an address with no listener.
  gone.base_url = "http://127.0.0.1:1";
  reply = request_extraction("a note", settings, gone);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("ollama_offline:", 0), 0u) << reply.error();
}

}  // namespace
}  // namespace zelva::ai
