/*
 * Maps a requested URL path to a key of the embedded table by trying a fixed list of candidates.
 * It then inflates that entry's Brotli bytes into a string of exactly the recorded size. Lookup is
 * a linear scan for an exact key. The page's security policy is built around the bundle's hash.
 */
#include "platform/embedded_assets.h"

#include "platform/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <string>

namespace zelva::platform {
namespace {

// Percent-decodes a URL path; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Two characters must follow the '%': "%41" becomes 'A', while "%zz", or "%4" at the end, is
    // copied unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = platform::hex_digit_value(in[i + 1]);
      const int lo = platform::hex_digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

const EmbeddedAsset* find_key(std::span<const EmbeddedAsset> table, std::string_view key) {
  auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.key == key; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> resolve_asset_key(std::string_view requested_path, std::span<const EmbeddedAsset> table) {
  std::string_view p = requested_path;
  // The trailing '/' is cut before decoding, so an encoded "%2F" at the end stays part of the
  // path.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string base = "/" + path;
  // For "/docs/" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html". The
  // last makes every unknown path fall back to the index page.
  for (const std::string& candidate : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (find_key(table, candidate) != nullptr) return candidate;
  }
  return fail("asset not found: " + path);
}

Result<std::string> decode_asset(const EmbeddedAsset& asset) {
  // The buffer is sized from decoded_size. Longer output makes the decoder fail and shorter leaves
  // out_size short; both are reported as corrupt data.
  std::string out(asset.decoded_size, '\0');
  std::size_t out_size = out.size();
  const auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.decoded_size) {
    return fail("decode asset " + std::string(asset.key) + ": corrupt compressed data");
  }
  return out;
}

Result<ServedAsset> load_asset(std::string_view requested_path) {
  const auto table = embedded_assets();
  ZELVA_ASSIGN(std::string key, resolve_asset_key(requested_path, table));
  // Never null here: resolve_asset_key only returns a key that find_key matched in the same table.
  const EmbeddedAsset* asset = find_key(table, key);
  ZELVA_ASSIGN(std::string body, decode_asset(*asset));
  return ServedAsset{key, std::string(asset->content_type), std::move(body)};
}

std::string content_security_policy() {
  return "default-src 'none'; script-src " + std::string(embedded_script_hash()) +
         "; style-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'";
}

}  // namespace zelva::platform
