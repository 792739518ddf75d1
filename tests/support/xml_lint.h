// Whether a document is well-formed by xmllint, as a gtest assertion that
// shows xmllint's words and the document when it is not.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/sbc_tools.h"

namespace hvp::test {

inline ::testing::AssertionResult xml_well_formed(const std::string& doc) {
  char path[] = "/tmp/hvpd-xml-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ::testing::AssertionFailure() << "mkstemp";
  const bool wrote = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
  close(fd);
  std::string out;
  const int rc = run_tool(std::string("xmllint --noout ") + path, &out);
  unlink(path);
  if (wrote && rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "xmllint: " << out << "\n" << doc;
}

}  // namespace hvp::test
