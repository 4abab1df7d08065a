// Unpacking a downloaded tar archive (gzip, zstd, xz or uncompressed) into a
// fresh folder, entry by entry, without letting any entry reach outside it.
//
// Refused, as unsafe: absolute paths, ".." components, paths that run through
// a link, links (symbolic or hard) that lead out of the folder, device nodes
// and other special files, and setuid or setgid bits. Runs on the calling
// thread; nothing is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelva::platform {

// Why an archive could not be unpacked.
struct UnpackFailure {
  bool unsafe = false;  // an entry broke one of the rules above (else reading or writing failed)
  std::string text;     // for an unsafe entry: "{entry}: {what}"
};

// Unpacks `archive` into `target`, an existing empty folder. On failure the
// folder may hold part of the archive: the caller removes it.
std::optional<UnpackFailure> unpack_tar_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& target);

}  // namespace zelva::platform
