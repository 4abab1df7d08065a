/*
 * Checks two things: how a requested path is resolved to a key in an embedded asset table, and
 * what the built-in front-end table holds. The resolution tests use small tables of keys only, and
 * trace each request to the key it must land on, including the fallback to "/index.html" and the
 * error when that page is absent. The front-end tests decode every real asset and check its type.
 * They then check that the page points at exactly the embedded script and stylesheet, and that the
 * script's SHA-256 appears both in the content security policy and in the page's integrity
 * attribute.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/embedded_assets.h"

namespace zelva::platform {
namespace {

// Hashes the bytes with SHA-256 and returns the 32-byte digest as standard Base64. That is the
// form used in "sha256-..." policy sources and integrity attributes. EVP_EncodeBlock turns 32
// bytes into 44 characters, ending in one '=', and writes a terminator after them. The 64-byte
// buffer holds all 45, and the returned string stops at the count n.
std::string sha256_base64(const std::string& in) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return {reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)};
}

// Keys only: resolution never looks at the bytes.
std::vector<EmbeddedAsset> key_table(std::initializer_list<std::string_view> keys) {
  std::vector<EmbeddedAsset> t;
  // Each entry gets the type "text/plain", empty bytes and a size of 0; none of these affect which
  // key resolution picks.
  for (auto k : keys) t.push_back({k, "text/plain", {}, 0});
  return t;
}

TEST(AssetPathResolution, TableOfPaths) {
  // "/a b.css" can only be reached through a percent-decoded space. "/docs.html/index.html" shows
  // the order in which candidates are tried when "/docs.html" itself is not a key.
  const auto table = key_table(
      {"/index.html", "/assets/index-abc.js", "/about.html", "/docs/index.html", "/a b.css", "/docs.html/index.html"});
  struct Case {
    std::string_view requested;
    std::string_view key;
  };
  // A path with no exact key is tried with ".html" appended, then with "/index.html" appended,
  // then it falls back to the page. For example, "/about" misses, then "/about.html" hits. "/docs"
  // misses, "/docs.html" misses, then "/docs/index.html" hits. "/nothing.html" misses all three
  // and gets "/index.html".
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets/index-abc.js/", "/assets/index-abc.js"},  // one trailing slash removed
      {"assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets/index-abc.js//", "/index.html"},  // only one trailing slash is removed
      {"//assets/index-abc.js", "/index.html"},   // only one leading slash is removed
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs.html", "/docs.html/index.html"},  // path, then .html, then /index.html
      {"/a%20b.css", "/a b.css"},
      {"%2Fassets%2Findex-abc.js", "/assets/index-abc.js"},  // decoded before the leading "/" goes
      {"/assets/index-abc%2Ejs", "/assets/index-abc.js"},
      {"/a%2", "/index.html"},  // incomplete escape stays literal
      {"/%zz", "/index.html"},  // invalid escape stays literal
      {"/nothing/here", "/index.html"},
      {"/nothing.html", "/index.html"},
      {"/nothing/index.html", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    // Names the failing request in the output, since every case shares one assertion.
    SCOPED_TRACE(std::string(c.requested));
    auto key = resolve_asset_key(c.requested, table);
    // With "/index.html" in the table, the fallback always exists, so every case here must resolve
    // without error.
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(*key, c.key);
  }
}

// Without "/index.html" the fallback has nothing to return, and the error names the path with its
// slashes stripped. So "/missing/" is reported as "missing", and "/" becomes the empty path, which
// is reported as "index.html".
TEST(AssetPathResolution, TableWithoutIndexReportsThePath) {
  const auto table = key_table({"/assets/x.js"});
  auto key = resolve_asset_key("/missing/", table);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "asset not found: missing");
  EXPECT_EQ(resolve_asset_key("/", table).error(), "asset not found: index.html");
}

// Walks the real table. Each key must start with '/', decode to exactly decoded_size bytes, and
// have compressed bytes strictly smaller than that. There must be exactly one page, one ".js" and
// one ".css", the last two under "/assets/index-". Keys with other endings are decoded but neither
// counted nor type-checked.
TEST(EmbeddedFrontEnd, HoldsPageBundleAndStyleSheetWithTheirTypes) {
  int scripts = 0, styles = 0, pages = 0;
  for (const auto& a : embedded_assets()) {
    SCOPED_TRACE(std::string(a.key));
    ASSERT_EQ(a.key.front(), '/');
    auto body = decode_asset(a);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->size(), a.decoded_size);
    EXPECT_LT(a.compressed.size(), a.decoded_size);
    if (a.key == "/index.html") {
      ++pages;
      EXPECT_EQ(a.content_type, "text/html");
    } else if (a.key.ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(a.key.starts_with("/assets/index-"));
      EXPECT_EQ(a.content_type, "text/javascript");
    } else if (a.key.ends_with(".css")) {
      ++styles;
      EXPECT_TRUE(a.key.starts_with("/assets/index-"));
      EXPECT_EQ(a.content_type, "text/css");
    }
  }
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(EmbeddedFrontEnd, PageReferencesTheEmbeddedBundleAndStyleSheet) {
  // "/" resolves through the empty path to "/index.html", so this loads the page itself.
  auto page = platform::load_asset("/");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->body.find("<title>ZELVA Semantic Database</title>"), std::string::npos);

  // Captures every src or href value that starts with "/assets/" up to the closing quote.
  const std::regex ref(R"((?:src|href)="(/assets/[^"]+)\")");
  int refs = 0;
  for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), ref); it != std::sregex_iterator(); ++it) {
    ++refs;
    const std::string path = (*it)[1];
    auto asset = platform::load_asset(path);
    ASSERT_TRUE(asset.ok()) << asset.error();
    // A reference to a file that is not in the table would still load, as the fallback page. So
    // only comparing the key catches a page that names a missing asset.
    EXPECT_EQ(asset->key, path) << "the page names a file the table lacks";
  }
  EXPECT_EQ(refs, 2);
}

// Takes the ".js" key (the previous test shows there is exactly one) and loads it with one
// trailing slash, which resolution strips. The hash is built in policy-source form, single quotes
// included, and must equal both embedded_script_hash() and the script-src entry.
TEST(EmbeddedFrontEnd, ScriptHashIsTheServedBundlesHash) {
  std::string bundle_key;
  for (const auto& a : embedded_assets()) {
    if (a.key.ends_with(".js")) bundle_key = a.key;
  }
  auto bundle = platform::load_asset(bundle_key + "/");
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  ASSERT_EQ(bundle->key, bundle_key);
  const std::string hash = "'sha256-" + sha256_base64(bundle->body) + "'";
  EXPECT_EQ(embedded_script_hash(), hash);

  // The policy allows exactly that script and nothing from elsewhere.
  const std::string csp = platform::content_security_policy();
  // The policy must deny everything by default, list exactly that hash for scripts followed by
  // ';', and contain no "unsafe" keyword and no wildcard.
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src " + hash + ";"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(csp.find('*'), std::string::npos);

  // The page names the same hash as the bundle's integrity.
  auto page = platform::load_asset("/index.html");
  ASSERT_TRUE(page.ok());
  // The integrity attribute carries the same Base64 digest, but without the single quotes the
  // policy uses.
  EXPECT_NE(page->body.find("integrity=\"sha256-" + sha256_base64(bundle->body) + "\""), std::string::npos);
}

// Neither "/stores/abc" nor "/settings/" is a key. "/x.html" ends in ".html" but is not a key
// either. All three still get the page as text/html, so client-side routes load the front end.
TEST(EmbeddedFrontEnd, UnknownAddressesServeThePage) {
  for (std::string_view p : {"/stores/abc", "/settings/", "/x.html"}) {
    auto a = platform::load_asset(p);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->key, "/index.html");
    EXPECT_EQ(a->content_type, "text/html");
  }
}

}  // namespace
}  // namespace zelva::platform
