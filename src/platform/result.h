// Result<T>: the value of an operation or the text of its failure.
//
// Every operation of the system reports failure as a value. A failed step is
// "step: cause"; a validation failure is a whole sentence. Exceptions thrown by
// libraries are caught where the library is called and become such a text.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelva::platform {

// What kind of failure an error is, for the callers that must act on it
// differently. Most errors have no kind: their text is all there is to know.
// The text never changes with the kind. A few kinds are narrower cases of
// another (see `covers`): asked whether it is of the wider kind, an error of
// the narrower one answers yes.
enum class ErrorKind {
  kNone,
  // The local model server could not be reached (worth retrying later).
  kOffline,
  // The local model server does not have the model asked for (it may be
  // pulled later).
  kModelMissing,
  // The local model server answered that it cannot serve now (busy, short of
  // memory, restarting) or did not answer in time: worth a few more tries.
  kBusy,
  // A request got no reply within its time limit.
  kTimedOut,
  // The database could not write or read for now (disk full, I/O error,
  // busy or locked by another writer): the data itself is fine.
  kStorageUnavailable,
  // A kStorageUnavailable of its own: the disk holding the database is full
  // (a write, or the room the log needs, was refused).
  kDiskFull,
  // A write collided with a unique key (the name or id is taken).
  kConflict,
  // The credential store could not be asked (no session bus, keyring locked
  // or not running): the stored secret may well be fine.
  kCredentialsUnavailable,
  // A kCredentialsUnavailable of its own: the keyring holding the secret is
  // locked.
  kCredentialsLocked,
  // A sealed text that the content key does not open (damaged text, another
  // key, or no key at all).
  kUndecryptable,
  // A database file that its key does not open, or whose pages are damaged
  // (the key is wrong, or the file is damaged).
  kUnreadableDatabase,
  // The person's environment lacks what the program needs to start (no
  // display to open the window on): not a fault of the program.
  kMissingEnvironment,
  // A file or a socket could not be opened because the program holds as many
  // descriptors as it may: a shortage of its own, not a fault of the peer or
  // of the data (worth trying again once fewer are open).
  kOutOfDescriptors,
  // The work was told to stop (its person signed out, its store was wiped,
  // the program is ending) before the request was sent, or while it waited
  // for its reply (the request cancelled): nothing is wrong with the data,
  // and no answer came.
  kStopped,
  // The model server holds the model asked for, but that model cannot do
  // what was asked (an embedding model asked to generate): another model
  // is needed; the data is fine.
  kModelUnusable,
  // A program the system runs for us (the model server) could not be
  // started: nothing was installed or downloaded wrong.
  kNotStarted,
};

// Whether an error of kind `actual` is one of kind `asked`: the same kind, or
// a narrower case of it.
constexpr bool covers(ErrorKind asked, ErrorKind actual) {
  if (asked == actual) return true;
  switch (actual) {
    case ErrorKind::kDiskFull:
      return asked == ErrorKind::kStorageUnavailable;
    case ErrorKind::kCredentialsLocked:
      return asked == ErrorKind::kCredentialsUnavailable;
    default:
      return false;
  }
}

// The failure side of a Result: a human-readable error text and its kind.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kNone;

  // Whether it is an error of `asked` (or of a narrower case of it).
  bool is(ErrorKind asked) const { return covers(asked, kind); }
};

// Builds an Error from any text.
inline Error fail(std::string text) { return Error{std::move(text)}; }
// Builds an Error of a kind.
inline Error fail(ErrorKind kind, std::string text) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind error_kind() const { return ok() ? ErrorKind::kNone : std::get<1>(v_).kind; }
  // Whether it failed with an error of `kind` (or of a narrower case of it).
  bool is(ErrorKind kind) const { return !ok() && covers(kind, std::get<1>(v_).kind); }
  // The whole failure, text and kind (a copy; for passing it on).
  Error failure() const { return std::get<1>(v_); }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), kind_(error.kind), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  ErrorKind error_kind() const { return kind_; }
  bool is(ErrorKind kind) const { return failed_ && covers(kind, kind_); }
  Error failure() const { return Error{error_, kind_}; }
  Error take_error() && { return Error{std::move(error_), kind_}; }

 private:
  std::string error_;
  ErrorKind kind_ = ErrorKind::kNone;
  bool failed_ = false;
};

using Status = Result<void>;

// Success value for Result<void>.
inline Status ok() { return {}; }

}  // namespace zelva::platform

// Every layer reports through these: they are named in `zelva` as well, so
// that code of any layer writes `Result<T>`, `fail(...)` and `ok()` alone.
namespace zelva {
using platform::Error;
using platform::ErrorKind;
using platform::fail;
using platform::ok;
using platform::Result;
using platform::Status;
}  // namespace zelva

// Propagates the failure of `expr` (a Result) from the enclosing function.
#define ZELVA_TRY(expr)                                    \
  do {                                                     \
    auto&& zelva_try_r_ = (expr);                          \
    if (!zelva_try_r_.ok()) return zelva_try_r_.failure(); \
  } while (0)

#define ZELVA_CONCAT_INNER(a, b) a##b
#define ZELVA_CONCAT(a, b) ZELVA_CONCAT_INNER(a, b)

// Declares `decl` from the value of `expr`, or propagates its failure.
// `tmp` is a name and `decl` a declaration: neither can take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZELVA_ASSIGN(decl, expr) ZELVA_ASSIGN_IMPL(ZELVA_CONCAT(zelva_r_, __LINE__), decl, expr)
#define ZELVA_ASSIGN_IMPL(tmp, decl, expr)           \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  decl = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
