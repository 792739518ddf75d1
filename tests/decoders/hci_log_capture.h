// The decoder tests' log capture, under the names the HCI decoder tests use
// (hvp::test::LogCapture, field, cont, HciBuf).
#pragma once

#include "tests/decoders/log_capture.h"
