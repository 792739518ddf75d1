// Parse throughput of a 1 MB images listing: the streaming parser (whole,
// and in OBEX-sized pieces through the hold), the imaging document parser
// with its fill step, and `xmllint --stream` on the same file in the same
// run (a whole process per iteration, so it includes xmllint's start-up:
// compare with BM_XmllintStartup, the same tool on an empty document).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bip/bip_xml.h"
#include "xml/xml_api.h"

namespace {

// Built on first use and then shared by all benchmarks. One image line is 81 bytes, so passing 1
// MiB takes about 12,900 of them. Handles start at 1000000 and the modulo keeps them at seven
// digits, so every line has the same length.
const std::string& listing() {
  static const std::string doc = [] {
    std::string d = "<?xml version=\"1.0\"?>\n<images-listing version=\"1.0\">\n";
    for (int i = 0; d.size() < (1u << 20); ++i) {
      d += "<image handle=\"" + std::to_string(1000000 + i % 9000000) +
           "\" created=\"20000801T060000Z\" modified=\"20000802T060115Z\"/>\n";
    }
    return d + "</images-listing>\n";
  }();
  return doc;
}

// Returns the path of a new temporary file, which the caller must unlink. An error or a short
// write aborts the program, since timings over a truncated document would mean nothing.
std::string write_file(const std::string& text) {
  char path[] = "/tmp/hvpd-xmlbench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  close(fd);
  return path;
}

// u is the size_t that was given to XML_InitPars. Counting attributes gives the parser's events a
// visible effect; the total keeps growing over the iterations.
uint8_t count_cb(tXML_EVENT e, tXML_EVENT_DATA*, void* u) {
  if (e == XML_ATTRIBUTE) ++*static_cast<size_t*>(u);
  return 1;
}


// The argument is the piece size in bytes, with 0 for the whole document in one call.
void BM_XmlParse(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> doc(listing().begin(), listing().end());
  std::vector<uint8_t> work(doc.size());
  // The hold: room for markup that a piece boundary cuts in two, needed because the parser sees
  // only one piece per call.
  uint8_t last[XML_HOLD_SIZE];
  size_t attrs = 0;
  for (auto _ : state) {
    // A fresh copy per iteration, as the previous parse changed the text. The copy falls inside
    // the timed loop and is part of the result.
    work = doc;  // references are resolved in place
    tXML_MUL_STATE st;
    XML_InitPars(&st, count_cb, &attrs);
    st.last_bfr = {last, sizeof last};
    const size_t step = piece == 0 ? work.size() : piece;
    for (size_t at = 0; at < work.size(); at += step) {
      // The last piece is usually shorter. The input record takes a begin pointer and an end
      // pointer one past the last byte.
      const size_t n = std::min(step, work.size() - at);
      tXML_MUL_INPUT in{nullptr, work.data() + at, work.data() + at + n};
      benchmark::DoNotOptimize(XML_MulParse(&st, &in));
    }
    benchmark::DoNotOptimize(attrs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_XmlParse)->Arg(0)->Arg(1000)->Arg(100)->Unit(benchmark::kMillisecond);

// Feeds pieces of 1000 bytes, with the control block reset for each pass over the document. The
// output buffer has room for the list head and 255 entries, far fewer than the document holds, and
// its size is passed along with it.
void BM_BipListing(benchmark::State& state) {
  std::vector<uint8_t> doc(listing().begin(), listing().end());
  std::vector<uint8_t> work(doc.size());
  std::vector<tBIP_XP_ITEM> items(86);
  std::vector<uint8_t> out(sizeof(tBIP_LIST_DATA) + 255 * sizeof(tBIP_IMG_ENTRY));
  static tBIP_XP_CB cb;
  for (auto _ : state) {
    work = doc;
    bip_xp_init_cb(&cb);
    for (size_t at = 0; at < work.size(); at += 1000) {
      const size_t n = std::min<size_t>(1000, work.size() - at);
      benchmark::DoNotOptimize(
          bip_xp_parse(&cb, work.data() + at, static_cast<uint16_t>(n), items.data(), 86, out.data(), out.size()));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BipListing)->Unit(benchmark::kMillisecond);

// The file is written before the timed loop, and unlink runs after a failure too. The shell also
// returns a non-zero status when xmllint is not installed, so that case ends up in the error
// branch.
void run_xmllint(benchmark::State& state, const std::string& text) {
  const std::string path = write_file(text);
  const std::string cmd = "xmllint --stream --noout " + path + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      // Google Benchmark wants the loop left after SkipWithError, hence the break.
      state.SkipWithError("xmllint --stream failed");
      break;
    }
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_XmllintStream(benchmark::State& state) { run_xmllint(state, listing()); }
// The work happens in a child process, whose CPU time is not counted for this one; real time is
// the figure that shows it.
BENCHMARK(BM_XmllintStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XmllintStartup(benchmark::State& state) { run_xmllint(state, "<images-listing version=\"1.0\"/>\n"); }
BENCHMARK(BM_XmllintStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
