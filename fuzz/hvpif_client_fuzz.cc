// What hvpctl reads from the daemon, on arbitrary bytes: the first byte picks
// the signal id, the rest are its parameters. Every parser stays inside the
// bytes it was given; raw SDP data is walked to its end or its first fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint16_t id = static_cast<uint16_t>(DTUN_SIG_BEGIN + data[0] % 42);
  std::span<const uint8_t> p(data + 1, size - 1);
  hvpif::DeviceFound f;
  if (hvpif::parse_device_found(p, &f)) check(f.eir.size() == DTUN_EIR_LEN);
  hvpif::RemoteName n;
  if (hvpif::parse_rmt_name(p, &n)) check(n.name.size() < DTUN_NAME_LEN + 1);
  hvpif::AuthComplete a;
  hvpif::parse_auth_comp(p, &a);
  hvpif::PairingRequest pr;
  hvpif::parse_pairing_request(id, p, &pr);
  hvpif::LinkEvent le;
  hvpif::parse_link(id, p, &le);
  hvpif::RemoteServices rs;
  if (hvpif::parse_rmt_services(id, p, &rs)) check(rs.raw.size() <= p.size() && rs.raw.size() <= DTUN_RAW_SDP_MAX);
  std::vector<hvpif::SdpRecord> recs;
  hvpif::parse_sdp_records(p, &recs);
  check(recs.size() <= p.size());
  hvpif::LocalInfo li;
  hvpif::parse_local_info(p, &li);
  return 0;
}
