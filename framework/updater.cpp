/*
 * Carries an application from its updater settings to a running installer, returning failures as
 * base::Result errors. The plugin puts an UpdaterFacility into the application state; its
 * builder() yields an UpdaterBuilder, whose build() validates the settings and produces an
 * Updater. The caller then runs check(), download() and install() in that order, passing the
 * Update from the first into the other two and the downloaded bytes into the last. The signature
 * is verified in install(), so what download() returns is still unverified. Network calls go
 * through fetch(), and minisign text, for keys and signatures alike, is unpacked by
 * minisign_file() and from_base64().
 */
#include "framework/updater.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/url.hpp"
#include "framework/http.hpp"

namespace framework {

namespace {

constexpr std::size_t kKeyIdSize = 8;
// A decoded key is a two-byte algorithm tag, the key id, then the Ed25519 key: 2 + 8 + 32 = 42
// bytes. The signature blob below has the same head with a 64-byte signature after it, 74 bytes in
// total.
constexpr std::size_t kKeyBlobSize = 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSigBlobSize = 2 + kKeyIdSize + crypto_sign_BYTES;
constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space matters: verify_minisign() cuts off exactly this many characters, and the
// global signature covers the comment text without that space.
constexpr std::string_view kTrusted = "trusted comment: ";

// Marks an error as caused by bad data, such as settings, a manifest or a signature. Errors about
// an HTTP status use make_error without this kind, so callers can tell the two apart.
base::Error invalid(std::string text) {
  return base::make_error(std::move(text), base::ErrorKind::InvalidData);
}

bool is_https(std::string_view url) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == "https";
}

// Returns an empty string when the text holds nothing but whitespace.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Strict decoding: surrounding whitespace is trimmed, but whitespace or other foreign characters
// inside the text give nullopt. Empty input decodes to an empty string rather than nullopt, so
// callers must check the size or content of the result.
std::optional<std::string> from_base64(std::string_view text) {
  const std::string input = trim(text);
  // Base64 turns four characters into at most three bytes, so a buffer as long as the input is
  // large enough; it is cut to the real size afterwards.
  std::string out(input.size(), '\0');
  std::size_t size = 0;
  // With no end pointer passed, libsodium reports failure if it stops before the end of the input,
  // so trailing garbage is rejected instead of ignored.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), input.data(),
                        input.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Splits at \n and drops one \r before it; empty lines at the end are removed, those in between
// keep their place. For example "a\r\nb\n" gives "a" and "b". Callers pick lines by index, so the
// inner empty lines must not be skipped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound is inclusive so that text ending in \n yields one last empty line and then stops;
  // the loop below removes that line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

// Minisign files travel either as their own text or as that text in base64.
std::optional<std::vector<std::string>> minisign_file(std::string_view text) {
  std::string file = trim(text);
  // The untrusted comment line serves as the mark of the plain form. Text without it must decode
  // to something that has it, otherwise the result is nullopt, which read_public_key() takes as a
  // hint that it was given the bare key line.
  if (file.rfind(kUntrusted, 0) != 0) {
    auto decoded = from_base64(file);
    if (!decoded || trim(*decoded).rfind(kUntrusted, 0) != 0) {
      return std::nullopt;
    }
    file = trim(*decoded);
  }
  return lines_of(file);
}

struct PublicKey {
  std::array<unsigned char, kKeyIdSize> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The key is on the second line of a key file, or is the whole text when there is no file around
// it. A file with a single line leaves blob empty and ends in the same error as a wrong length or
// tag.
base::Result<PublicKey> read_public_key(std::string_view text) {
  std::optional<std::string> blob;
  if (auto lines = minisign_file(text)) {
    if (lines->size() >= 2) {
      blob = from_base64((*lines)[1]);
    }
  } else {
    blob = from_base64(text);
  }
  if (!blob || blob->size() != kKeyBlobSize || blob->compare(0, 2, "Ed") != 0) {
    return invalid("the update public key is not a minisign key");
  }
  PublicKey key;
  // Bytes 0 and 1 are the tag, 2 to 9 the key id and 10 to 41 the key; the size check above makes
  // both copies stay inside the blob.
  std::memcpy(key.id.data(), blob->data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), blob->data() + 2 + kKeyIdSize, key.key.size());
  return key;
}

// The signature pointer must refer to crypto_sign_BYTES readable bytes; callers check the blob
// sizes first.
bool verify_detached(const unsigned char* signature, std::string_view message,
                     const PublicKey& key) {
  return crypto_sign_verify_detached(signature,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

// Fills in the placeholders an endpoint may contain, for example
// "/{{target}}/{{arch}}/{{current_version}}" becomes "/windows/x86_64/1.2.3" for version 1.2.3.
// Unknown names stay as they are.
std::string expand_placeholders(std::string url, const base::SemVer& current) {
  const std::pair<std::string, std::string> values[] = {
      {"current_version", current.to_string()},
      {"target", "windows"},
      {"arch", "x86_64"},
      {"bundle_type", "nsis"},
  };
  for (const auto& [name, value] : values) {
    // The braces may already be percent-encoded in the configured URL, so that spelling is
    // replaced too; it is matched with uppercase hex digits.
    for (const std::string& pattern : {"{{" + name + "}}", "%7B%7B" + name + "%7D%7D"}) {
      for (auto at = url.find(pattern); at != std::string::npos;
           at = url.find(pattern, at + value.size())) {
        url.replace(at, pattern.size(), value);
      }
    }
  }
  return url;
}

// GETs the URL to its end; the status and the whole body.
struct Fetched {
  int status = 0;
  std::string body;
};

// Does not judge the status: an error page comes back as a normal Fetched, and callers test it
// with success(). An error result means that the client could not be built or the request failed.
base::Result<Fetched> fetch(const std::string& url, std::string_view accept,
                            const std::optional<std::string>& extra_root, TaskContext& task) {
  HttpClientOptions options;
  options.extra_root_pem = extra_root;
  ZD_TRY_ASSIGN(auto client, HttpClient::build(std::move(options)));
  Fetched fetched;
  StreamHandlers handlers;
  // The handlers refer to the local fetched, so they must not be used after this function returns.
  handlers.on_head = [&](int status) {
    fetched.status = status;
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    fetched.body.append(piece);
    return true;
  };
  ZD_TRY(client.get(
      url, task, handlers,
      {fmt::format("Accept: {}", accept), fmt::format("User-Agent: {}", kUpdaterUserAgent)}));
  return fetched;
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Strict about what is present: one bad endpoint rejects the whole configuration. An absent
// install mode keeps the default of UpdaterConfig.
base::Result<UpdaterConfig> parse_updater_config(const nlohmann::json& settings) {
  if (!settings.is_object()) {
    return invalid("the updater settings are not an object");
  }
  UpdaterConfig config;
  const auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return invalid("the updater has no endpoints");
  }
  for (const auto& endpoint : *endpoints) {
    // The check sees the URL with its placeholders still in it; check() expands them for each
    // request.
    if (!endpoint.is_string() || !is_https(endpoint.get<std::string>())) {
      return invalid("the update endpoint is not an https URL");
    }
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return invalid("the updater has no public key");
  }
  config.pubkey = pubkey->get<std::string>();
  if (auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      // A mode that is not a string becomes empty text, which matches no name and so ends in the
      // error below.
      const std::string text = mode->is_string() ? mode->get<std::string>() : "";
      if (text == "passive") {
        config.install_mode = InstallMode::Passive;
      } else if (text == "quiet") {
        config.install_mode = InstallMode::Quiet;
      } else if (text == "basicUi") {
        config.install_mode = InstallMode::BasicUi;
      } else {
        return invalid("the updater's install mode is unknown");
      }
    }
  }
  return config;
}

base::Result<std::optional<Update>> read_manifest(std::string_view body,
                                                  const base::SemVer& current) {
  // Exceptions are turned off, so malformed JSON arrives as a discarded value and is reported as
  // an ordinary error.
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return invalid("the update manifest is not a JSON object");
  }
  const auto version_field = manifest.find("version");
  if (version_field == manifest.end() || !version_field->is_string()) {
    return invalid("the update manifest has no version");
  }
  const std::string version_text = version_field->get<std::string>();
  const auto version = base::SemVer::parse(version_text);
  if (!version) {
    return invalid("the update manifest's version is not a semantic version");
  }
  // This comes before the package fields are read, so a manifest for the running version or an
  // older one may lack them without causing an error. With 1.2.0 running, an offered 1.2.0 gives
  // an empty optional and 1.2.1 reads on.
  if (!(*version > current)) {
    return std::optional<Update>();
  }
  Update update;
  update.version = version_text;
  // Both fields are optional: missing and null leave them unset, while any other type than text is
  // an error.
  for (auto [key, field] : {std::pair{"notes", &update.notes}, {"pub_date", &update.pub_date}}) {
    const auto value = manifest.find(key);
    if (value == manifest.end() || value->is_null()) {
      continue;
    }
    if (!value->is_string()) {
      return invalid(fmt::format("the update manifest's {} is not text", key));
    }
    *field = value->get<std::string>();
  }
  // Without "platforms" the manifest is flat: url and signature sit at its top level and
  // update.target stays empty.
  const nlohmann::json* entry = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) {
      return invalid("the update manifest's platforms are not an object");
    }
    entry = nullptr;
    // The first name found wins, so an NSIS-specific entry is preferred to the general one. If
    // that entry turns out incomplete, the result is an error, not a try with the next name.
    for (const auto target : kUpdaterTargets) {
      if (const auto found = platforms->find(std::string(target)); found != platforms->end()) {
        entry = &*found;
        update.target = target;
        break;
      }
    }
    if (entry == nullptr) {
      return invalid("the update manifest offers no package for windows-x86_64");
    }
  }
  // An entry that is not an object gives end() for both lookups and so falls into the same error
  // as missing fields.
  const auto url = entry->is_object() ? entry->find("url") : entry->end();
  const auto signature = entry->is_object() ? entry->find("signature") : entry->end();
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return invalid("the update manifest has no package url and signature");
  }
  update.download_url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  return std::optional<Update>(std::move(update));
}

base::Result<void> verify_minisign(std::string_view data, std::string_view signature,
                                   std::string_view pubkey) {
  // sodium_init() may be called repeatedly; it returns 1 when the library is already set up, so
  // only negative values count as failure.
  if (sodium_init() < 0) {
    return base::make_error("the signature check cannot start");
  }
  ZD_TRY_ASSIGN(auto key, read_public_key(pubkey));
  auto lines = minisign_file(signature);
  // The four lines are the untrusted comment, the signature blob, the trusted comment and the
  // global signature. The count must be checked before any index is used.
  if (!lines || lines->size() < 4 || (*lines)[2].rfind(kTrusted, 0) != 0) {
    return invalid("the update signature is not a minisign signature");
  }
  const auto blob = from_base64((*lines)[1]);
  const auto global = from_base64((*lines)[3]);
  if (!blob || blob->size() != kSigBlobSize || !global || global->size() != crypto_sign_BYTES) {
    return invalid("the update signature is not a minisign signature");
  }
  const std::string algorithm = blob->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return invalid("the update signature uses an unknown algorithm");
  }
  // Comparing the ids first gives a clearer message for a wrong key than a failed signature would.
  // The id itself proves nothing; the checks below do.
  if (std::memcmp(blob->data() + 2, key.id.data(), kKeyIdSize) != 0) {
    return invalid("the update is signed with another key");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(blob->data() + 2 + kKeyIdSize);
  bool good = false;
  if (algorithm == "ED") {
    // In this mode the signed message is the 64-byte hash, not the data, so the hash length must
    // be the maximum one.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    good = verify_detached(
        sig, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()), key);
  } else {
    good = verify_detached(sig, data, key);
  }
  if (!good) {
    return invalid("the update package does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix. This ties the comment to this very signature, so neither can be swapped alone.
  const std::string trusted = blob->substr(2 + kKeyIdSize) + (*lines)[2].substr(kTrusted.size());
  if (!verify_detached(reinterpret_cast<const unsigned char*>(global->data()), trusted, key)) {
    return invalid("the update signature's trusted comment does not match");
  }
  return base::ok();
}

// Tries the endpoints in order. An unreachable one or a bad status moves on to the next, and the
// last such error is returned if none answers: with a 503 first and a failed connection second,
// the caller sees the connection error. The first successful answer is final, even if its manifest
// is invalid.
base::Result<std::optional<Update>> Updater::check(TaskContext& task) const {
  base::Error last = base::make_error("the updater has no endpoints");
  for (const auto& endpoint : config_.endpoints) {
    auto fetched =
        fetch(expand_placeholders(endpoint, current_), "application/json", extra_root_pem_, task);
    if (!fetched) {
      last = base::make_error("the update endpoint cannot be reached: " + fetched.error().text,
                              fetched.error().kind);
      continue;
    }
    // Status 204 means no update. It also counts as success(), so it must be handled first; its
    // empty body would otherwise fail as a manifest.
    if (fetched->status == 204) {
      return std::optional<Update>();
    }
    if (!success(fetched->status)) {
      last = base::make_error(
          fmt::format("the update endpoint answered with status {}", fetched->status));
      continue;
    }
    return read_manifest(fetched->body, current_);
  }
  return last;
}

base::Result<std::string> Updater::download(const Update& update, TaskContext& task) const {
  // read_manifest() accepts any text as the URL, so the scheme is checked here, before the
  // request.
  if (!is_https(update.download_url)) {
    return invalid("the update package URL is not an https URL");
  }
  auto fetched = fetch(update.download_url, "application/octet-stream", extra_root_pem_, task);
  if (!fetched) {
    return base::make_error("the update package cannot be downloaded: " + fetched.error().text,
                            fetched.error().kind);
  }
  if (!success(fetched->status)) {
    return base::make_error(
        fmt::format("the update download answered with status {}", fetched->status));
  }
  return std::move(fetched->body);
}

base::Result<void> Updater::install(const Update& update, std::string_view bytes) const {
  // Verification comes first, with the key from the configuration, so a bad package is neither
  // written to disk nor allowed to trigger the hook.
  ZD_TRY(verify_minisign(bytes, update.signature, config_.pubkey));
  // The file is written before the hook so that a full disk does not stop
  // the backend for nothing.
  ZD_TRY_ASSIGN(auto file, detail::write_installer(bytes));
  // The hook is optional, and calling an empty std::function would throw. If starting the
  // installer fails afterwards, the error is returned with the hook already run.
  if (on_before_exit_) {
    on_before_exit_();
  }
  return detail::start_installer(file, config_.install_mode);
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(std::function<void()> hook) {
  on_before_exit_ = std::move(hook);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::extra_root_pem(std::optional<std::string> pem) {
  extra_root_pem_ = std::move(pem);
  return *this;
}

base::Result<Updater> UpdaterBuilder::build() const {
  ZD_TRY_ASSIGN(auto config, parse_updater_config(settings_));
  // The parsed key is dropped; this makes a bad key fail at build time instead of after a
  // download. verify_minisign() parses the text again.
  ZD_TRY(read_public_key(config.pubkey));
  Updater updater;
  updater.current_ = current_;
  updater.config_ = std::move(config);
  updater.extra_root_pem_ = extra_root_pem_;
  updater.on_before_exit_ = on_before_exit_;
  return updater;
}

// Each call makes a fresh builder from copies of the stored values. The before-exit hook is not
// set, so the caller adds it, and may also replace the extra root.
UpdaterBuilder UpdaterFacility::builder() const {
  UpdaterBuilder builder(current_version, settings);
  builder.extra_root_pem(extra_root_pem);
  return builder;
}

namespace {

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(nlohmann::json settings, std::string version)
      : settings_(std::move(settings)), version_(std::move(version)) {}
  std::string_view name() const override { return "updater"; }
  // The version text is parsed here, where an error can be returned, and not in the constructor.
  // The settings are stored unchecked; mistakes in them show up in UpdaterBuilder::build().
  base::Result<void> on_build(const AppHandle& app) override {
    auto version = base::SemVer::parse(version_);
    if (!version) {
      return invalid(fmt::format("the program version \"{}\" is not a semantic version", version_));
    }
    app.state().manage<UpdaterFacility>(
        UpdaterFacility{.current_version = *version, .settings = settings_, .extra_root_pem = {}});
    return base::ok();
  }

 private:
  nlohmann::json settings_;
  std::string version_;
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin(nlohmann::json settings, std::string current_version) {
  return std::make_unique<UpdaterPlugin>(std::move(settings), std::move(current_version));
}

std::shared_ptr<UpdaterFacility> updater_facility(const AppHandle& app) {
  return app.state().get<UpdaterFacility>();
}

}  // namespace framework
