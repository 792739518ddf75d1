// A phonebook pull of 2,000 contacts through the phonebook's database task
// (its real task, SQL and card building; the server's answers taken where the
// server would get them), against the sqlite3 tool reading the same rows in
// the same run. Per card: wall time, and the process CPU (the database task's
// work; the benchmark thread only waits). Needs the sqlite3 tool.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/bta_co/bta_pbs_co.h"
#include "bench/child_cpu.h"
#include "runtime/gki/gki.h"
#include "tests/support/pbap_db.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<BT_HDR*> g_answers;

BT_HDR* next_answer() {
  std::unique_lock<std::mutex> lk(g_mu);
  g_cv.wait(lk, [] { return !g_answers.empty(); });
  BT_HDR* p = g_answers.front();
  g_answers.pop_front();
  return p;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

struct World {
  std::string root, db;
  std::thread tick;
  bool ok = false;
  World() {
    char tmpl[] = "/tmp/hvpd-pbs-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    setenv("HVPD_ROOT", root.c_str(), 1);
    db = root + "/contacts.db";
    const std::string more =
        "BEGIN;\n"
        "WITH RECURSIVE n(i) AS (SELECT 21 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)\n"
        "INSERT INTO view_v1_people (_id, name) SELECT i, 'Given' || i || ' Family' || i FROM n;\n"
        "INSERT INTO data (mimetype_id, raw_contact_id, data1, data2, data3)\n"
        "  SELECT 1, _id, name, 'Given' || _id, 'Family' || _id FROM view_v1_people WHERE _id > 20;\n"
        "INSERT INTO view_v1_phones (person, type, number)\n"
        "  SELECT _id, 2, '+1666' || printf('%07d', _id) FROM view_v1_people WHERE _id > 20;\n"
        "INSERT INTO view_v1_contact_methods (person, kind, data, type)\n"
        "  SELECT _id, 1, 'p' || _id || '@example.com', 1 FROM view_v1_people WHERE _id > 20;\n"
        "INSERT INTO view_v1_organizations (person, company, title, type)\n"
        "  SELECT _id, 'Company ' || _id, 'Title', 1 FROM view_v1_people WHERE _id > 20 AND _id % 2 = 0;\n"
        "COMMIT;\n"
        // The platform's database indexes a person's rows; without them every
        // card's queries scan whole tables.
        "CREATE INDEX data_contact ON data (raw_contact_id);\n"
        "CREATE INDEX phones_person ON view_v1_phones (person);\n"
        "CREATE INDEX methods_person ON view_v1_contact_methods (person);\n"
        "CREATE INDEX orgs_person ON view_v1_organizations (person);\n"
        "CREATE INDEX photos_person ON view_v1_photos (person);\n";
    if (!hvp::test::make_pbap_db(db, more)) return;
    bta_pbs_co_set_db_path("/contacts.db");
    GKI_init();
    if (GKI_create_task(pbs_sql_task, PBS_TASK, "PBS", nullptr, 0) != 0) return;
    tick = std::thread([] { GKI_run(nullptr); });
    ok = true;
  }
  ~World() {
    if (tick.joinable()) {
      GKI_shutdown();
      tick.join();
    }
    if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
  }
};

World& world() {
  static World w;
  return w;
}

// One whole pull: the bytes and the cards it held.
size_t pull(std::vector<uint8_t>& buf, size_t* cards) {
  tBTA_PBS_GET_PARAMS prm{0, 0, 65535, 0};
  bta_pbs_co_funcs.open("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, &prm);
  BT_HDR* a = next_answer();
  const auto* o = reinterpret_cast<tBTA_PBS_CI_OPEN_EVT*>(a);
  const int32_t fd = o->fd;
  const bool opened = o->status == 0 && fd >= 0;
  GKI_freebuf(a);
  if (!opened) return 0;
  size_t bytes = 0;
  *cards = 0;
  for (;;) {
    bta_pbs_co_funcs.read(fd, BTA_PBS_OPER_PULL_PB, buf.data(), static_cast<uint16_t>(buf.size()));
    a = next_answer();
    const auto* r = reinterpret_cast<tBTA_PBS_CI_READ_EVT*>(a);
    const std::string_view got(reinterpret_cast<const char*>(buf.data()), r->num_read);
    for (size_t p = got.find("BEGIN:VCARD"); p != std::string_view::npos; p = got.find("BEGIN:VCARD", p + 1)) (*cards)++;
    bytes += r->num_read;
    const bool done = r->final || r->status != 0;
    GKI_freebuf(a);
    if (done) break;
  }
  bta_pbs_co_funcs.close(fd);
  return bytes;
}

void BM_DatabaseTaskPull(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no fixture (the sqlite3 tool is needed)");
    return;
  }
  std::vector<uint8_t> buf(8000);
  size_t cards = 0, total = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pull(buf, &cards));
    total += cards;
  }
  const double cpu = cpu_seconds() - cpu0;
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["cpu_us_per_card"] = total != 0 ? cpu * 1e6 / static_cast<double>(total) : 0;
}
BENCHMARK(BM_DatabaseTaskPull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The sqlite3 tool reading the rows a pull reads (people, names, phones,
// contact methods, organisations), its CPU taken from the child.
void BM_Sqlite3ToolSameRows(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no fixture (the sqlite3 tool is needed)");
    return;
  }
  const std::string sql =
      "SELECT _id, name, notes FROM view_v1_people ORDER BY _id;"
      "SELECT raw_contact_id, data1, data2, data3, data4, data5, data6 FROM data WHERE mimetype_id = 1;"
      "SELECT person, type, number FROM view_v1_phones;"
      "SELECT person, kind, data, type FROM view_v1_contact_methods;"
      "SELECT person, company, title FROM view_v1_organizations;"
      "SELECT person, length(data), data FROM view_v1_photos;";
  double cpu = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    const double c = bench::run_child({"sqlite3", "-readonly", w.db, sql});
    if (c < 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    cpu += c;
    rows += 2000;
  }
  state.SetItemsProcessed(rows);
  state.counters["cpu_us_per_card"] = rows != 0 ? cpu * 1e6 / static_cast<double>(rows) : 0;
}
BENCHMARK(BM_Sqlite3ToolSameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// The database task's answers come here instead of to the protocol task.
void bta_sys_sendmsg(void* p_msg) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_answers.push_back(static_cast<BT_HDR*>(p_msg));
  }
  g_cv.notify_all();
}

BENCHMARK_MAIN();
