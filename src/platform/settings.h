// The installation's settings file: values supplied with an installation.
//
// A missing file means every default. Secrets read from it (the identity
// provider's client secret) are never logged or shown.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace zelva::platform {

struct Settings {
  std::string google_client_id;      // no built-in value
  std::string google_client_secret;  // no built-in value; sent only to the token endpoint
  std::string google_auth_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_endpoint = "https://oauth2.googleapis.com/token";
  std::vector<std::string> google_issuers = {"https://accounts.google.com", "accounts.google.com"};
  std::vector<std::string> dev_emails;  // the developer allow-list, lower-case e-mails
  std::string ollama_download_page = "https://ollama.com/download";
  // The model server's Linux release archive (release 0.23.2).
  std::string ollama_archive_url =
      "https://github.com/ollama/ollama/releases/download/v0.23.2/ollama-linux-amd64.tar.zst";
  std::string ollama_archive_sha256;         // no built-in value; the archive must match it before it is unpacked
  std::vector<std::string> allowed_origins;  // extra origins the local server admits
};

// Reads the settings file (see folders.h); a missing file gives the defaults.
// A file that exists but cannot be read or parsed is an error naming the file.
Result<Settings> load_settings();

// Parses a settings text; unknown keys are ignored, mistyped ones are errors.
Result<Settings> parse_settings(const std::string& text);

}  // namespace zelva::platform
