// The framework-side client's readers of device-management signals: the
// layouts the daemon sends, cut or lying lengths, and the SDP attribute data
// that hvpctl's services command walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/support/hci_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 0x35 announces a sequence whose length fits in one byte, so a body over 255 bytes would get a
// truncated length. The largest body built here, the outer one in two_records, is 75 bytes.
Bytes seq(const Bytes& body) {
  Bytes out = {0x35, static_cast<uint8_t>(body.size())};
  hvp::test::Append(out, body);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The id goes out as a 16-bit unsigned element, high byte first: 0x0100 becomes 09 01 00, with the
// value element right behind it.
Bytes attr(uint16_t id, const Bytes& value) {
  return cat({{0x09, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}, value});
}

// A serial-port record on RFCOMM channel 5 and an L2CAP-only record.
Bytes two_records() {
  // Attribute 0x0004 nests one sequence per protocol: UUID 0x0100 alone, then UUID 0x0003 with the
  // one-byte channel 5.
  const Bytes spp = seq(cat({attr(0x0000, {0x0A, 0x00, 0x01, 0x00, 0x00}), attr(0x0001, seq({0x19, 0x11, 0x01})),
                             attr(0x0004, seq(cat({seq({0x19, 0x01, 0x00}), seq({0x19, 0x00, 0x03, 0x08, 0x05})}))),
                             attr(0x0100, {0x25, 0x04, 'P', 'o', 'r', 't'})}));
  // Here the 0x0100 entry carries a 16-bit value, 0x0011, which must come out as the PSM.
  const Bytes l2 = seq(cat({attr(0x0000, {0x0A, 0x00, 0x01, 0x00, 0x01}), attr(0x0001, seq({0x19, 0x11, 0x24})),
                            attr(0x0004, seq(seq({0x19, 0x01, 0x00, 0x09, 0x00, 0x11})))}));
  return seq(cat({spp, l2}));
}

TEST(HvpifClient, SdpRecordsOfASearchAnswer) {
  std::vector<hvpif::SdpRecord> recs;
  ASSERT_TRUE(hvpif::parse_sdp_records(two_records(), &recs));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].handle, 0x00010000u);
  EXPECT_EQ(recs[0].classes, std::vector<uint32_t>{0x1101});
  EXPECT_EQ(recs[0].name, "Port");
  EXPECT_EQ(recs[0].rfcomm_channel, 5);
  EXPECT_EQ(recs[1].classes, std::vector<uint32_t>{0x1124});
  EXPECT_EQ(recs[1].psm, 0x0011);
  // With no 0x0003 entry in its protocol list, the record reports channel 0.
  EXPECT_EQ(recs[1].rfcomm_channel, 0);
  // Two searches' answers one after the other.
  recs.clear();
  // Two outer sequences stand side by side with nothing around them, so the parser has to go on
  // after the first one ends.
  const Bytes twice = cat({two_records(), two_records()});
  ASSERT_TRUE(hvpif::parse_sdp_records(twice, &recs));
  EXPECT_EQ(recs.size(), 4u);
}

TEST(HvpifClient, MalformedSdpDataStopsAtTheFault) {
  Bytes data = two_records();
  // Every cut keeps the walk inside the bytes and reports the fault.
  for (size_t n = 1; n < data.size(); ++n) {
    // A fresh vector for each cut keeps records from one round out of the next.
    std::vector<hvpif::SdpRecord> recs;
    EXPECT_FALSE(hvpif::parse_sdp_records(std::span<const uint8_t>(data.data(), n), &recs)) << n;
  }
  // The length byte was 75, exactly what follows it; 0xF0 claims 240, so not even the intact first
  // record may be stored.
  data[1] = 0xF0;  // the outer sequence claims more than there is
  std::vector<hvpif::SdpRecord> recs;
  EXPECT_FALSE(hvpif::parse_sdp_records(data, &recs));
  EXPECT_TRUE(recs.empty());
}

TEST(HvpifClient, SignalLayoutsAndShortOnes) {
  // Multi-byte fields are little-endian: C4 FF is 0xFFC4, or -60 as a signed value, and 0C 02 40
  // is class 0x40020C.
  Bytes found = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42, 0xC4, 0xFF, 0x0C, 0x02, 0x40, 0x00, 0x01};
  found.resize(DTUN_DEVICE_FOUND_LEN, 0x09);
  hvpif::DeviceFound f;
  ASSERT_TRUE(hvpif::parse_device_found(found, &f));
  EXPECT_EQ(hvpif::format_addr(f.addr), "00:AA:01:01:00:42");
  EXPECT_EQ(f.rssi, -60);
  EXPECT_EQ(f.dev_class, 0x40020Cu);
  EXPECT_TRUE(f.has_eir);
  found.pop_back();
  EXPECT_FALSE(hvpif::parse_device_found(found, &f));

  Bytes auth = {0, 1, 5, 1, 2, 3, 4, 5, 6};
  auth.resize(DTUN_AUTH_COMP_LEN, 0xEE);
  hvpif::AuthComplete a;
  ASSERT_TRUE(hvpif::parse_auth_comp(auth, &a));
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.key_present);
  EXPECT_EQ(a.key_type, 5);
  EXPECT_FALSE(hvpif::parse_auth_comp(Bytes(24, 0), &a));

  // After the address and class, 40 E2 01 00 reads as 0x0001E240, which is 123456.
  Bytes cfm = {1, 2, 3, 4, 5, 6, 0x0C, 0x02, 0x40, 0, 0x40, 0xE2, 0x01, 0, 1, 0, 0, 0, 3, 3};
  hvpif::PairingRequest r;
  ASSERT_TRUE(hvpif::parse_pairing_request(DTUN_SIG_DM_SSP_CFM_REQ, cfm, &r));
  EXPECT_EQ(r.value, 123456u);
  EXPECT_TRUE(r.just_works);
  EXPECT_FALSE(hvpif::parse_pairing_request(DTUN_SIG_DM_SSP_CFM_REQ, Bytes(cfm.begin(), cfm.end() - 1), &r));
  // The bytes are a valid confirmation request, so only the signal id can cause this refusal.
  EXPECT_FALSE(hvpif::parse_pairing_request(DTUN_SIG_DM_LINK_UP, cfm, &r));
}

TEST(HvpifClient, ServicesRawLengthIsBoundedByWhatCame) {
  Bytes s = {1, 0, 0x80, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x35, 0x00};  // claims 65535 raw bytes, carries 2
  hvpif::RemoteServices r;
  // An overlong raw length is clipped, not refused: 12 bytes less the 10 before the raw data leave
  // 2.
  ASSERT_TRUE(hvpif::parse_rmt_services(DTUN_SIG_DM_RMT_SERVICES, s, &r));
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.services, 0x80u);
  EXPECT_EQ(r.raw, (Bytes{0x35, 0x00}));
}

TEST(HvpifClient, Addresses) {
  uint8_t a[6];
  EXPECT_TRUE(hvpif::parse_addr("00:aa:01:01:00:42", a));
  EXPECT_EQ(hvpif::format_addr(a), "00:AA:01:01:00:42");
  // In turn: empty, one octet short, a non-hex digit, the wrong separator, and a digit left over
  // after six octets.
  for (const char* bad : {"", "00:AA:01:01:00", "00:AA:01:01:00:4G", "00-AA-01-01-00-42", "00:AA:01:01:00:420"})
    EXPECT_FALSE(hvpif::parse_addr(bad, a)) << bad;
}

}  // namespace
