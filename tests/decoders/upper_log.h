// The decoder tests' log capture, under the names the upper-layer decoder
// tests use.
#pragma once

#include <gtest/gtest.h>

#include "tests/decoders/log_capture.h"

namespace upper_test {

using Log = hvp::test::LogCapture;
using Buf = hvp::test::UpperBuf;
using hvp::test::cat;
using hvp::test::count_prefix;
using hvp::test::decode;
using hvp::test::field;
using hvp::test::has_line;
using hvp::test::without_dumps;

}  // namespace upper_test
