// The built front end, embedded in the program Brotli-compressed, and the
// lookup that answers the page's requests for files from it.
//
// The table is generated at build time from the front end's build output; see
// tools/embed_assets.cpp. Nothing of the front end is read from disk at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zelva::platform {

// One embedded file: its key (a path with one leading "/"), its content type,
// its Brotli-compressed bytes and the length of the decoded file.
struct EmbeddedAsset {
  std::string_view key;
  std::string_view content_type;
  std::span<const std::uint8_t> compressed;
  std::size_t decoded_size;
};

// Every embedded file, in key order.
std::span<const EmbeddedAsset> embedded_assets();

// The script bundle's hash for a Content-Security-Policy: "'sha256-" followed
// by the Base64 SHA-256 of the decoded bundle and a closing single quote.
std::string_view embedded_script_hash();

// A decoded file ready to be served.
struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string body;
};

// The table key that answers a requested path: one trailing "/" removed, the
// rest percent-decoded, one leading "/" removed; empty means "index.html".
// Then the path, the path with ".html", the path with "/index.html", and last
// the index page itself: the first that exists wins. Fails with
// "asset not found: {path}" only when the table lacks the index page.
Result<std::string> resolve_asset_key(std::string_view requested_path, std::span<const EmbeddedAsset> table);

// Resolves `requested_path` in the embedded table and decodes the file.
Result<ServedAsset> load_asset(std::string_view requested_path);

// Decodes one table entry (Brotli).
Result<std::string> decode_asset(const EmbeddedAsset& asset);

// The Content-Security-Policy sent with every page: the bundle is allowed by
// its hash, style sheets and images only from the application's own origin,
// everything else refused.
std::string content_security_policy();

}  // namespace zelva::platform
