// An error of a narrower kind is also one of the kind it narrows: callers
// that ask for the wider kind keep treating it as before.
#include <gtest/gtest.h>

#include <string>

#include "platform/result.h"

namespace zelva::platform {
namespace {

TEST(ErrorKinds, ANarrowerKindIsAlsoTheKindItNarrows) {
  const struct {
    ErrorKind kind;
    ErrorKind asked;
    bool is;
  } cases[] = {
      {ErrorKind::kDiskFull, ErrorKind::kDiskFull, true},
      {ErrorKind::kDiskFull, ErrorKind::kStorageUnavailable, true},
      {ErrorKind::kStorageUnavailable, ErrorKind::kDiskFull, false},  // locked or an I/O error: not a full disk
      {ErrorKind::kDiskFull, ErrorKind::kCredentialsUnavailable, false},
      {ErrorKind::kCredentialsLocked, ErrorKind::kCredentialsUnavailable, true},
      {ErrorKind::kCredentialsUnavailable, ErrorKind::kCredentialsLocked, false},
      {ErrorKind::kCredentialsLocked, ErrorKind::kStorageUnavailable, false},
      {ErrorKind::kNone, ErrorKind::kStorageUnavailable, false},
      {ErrorKind::kConflict, ErrorKind::kConflict, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SCOPED_TRACE(static_cast<int>(c.asked));
    const Error error = fail(c.kind, "step: cause");
    EXPECT_EQ(error.is(c.asked), c.is);
    EXPECT_EQ(Result<int>(error).is(c.asked), c.is);
    EXPECT_EQ(Status(error).is(c.asked), c.is);
    // The kind and the text stay as they were made.
    EXPECT_EQ(Status(error).error_kind(), c.kind);
    EXPECT_EQ(Status(error).error(), "step: cause");
  }
  // A success is of no kind.
  EXPECT_FALSE(Status().is(ErrorKind::kNone));
  EXPECT_FALSE(Result<int>(1).is(ErrorKind::kNone));
}

}  // namespace
}  // namespace zelva::platform
