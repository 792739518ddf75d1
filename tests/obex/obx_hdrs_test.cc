// The OBEX packet builder and header readers: the bytes every writer puts on
// the wire, what each reader makes of received packets, and where a walk
// over malformed headers stops.
#include <gtest/gtest.h>

#include <functional>

#include "tests/obex/obx_test_env.h"

namespace obxtest {
namespace {

// A packet whose first three bytes are the code and the real length.
Bytes Packet(const char* code_and_fixed, const char* headers, int lie = 0) {
  // The first byte of code_and_fixed must be the code; the rest are the fixed fields that stand
  // behind the length. Packet("80 10 00 ff ff", "97 01") gives 80 00 09 10 00 ff ff 97 01.
  Bytes b = Hex(code_and_fixed);
  const Bytes h = Hex(headers);
  b.insert(b.begin() + 1, 2, 0);
  b.insert(b.end(), h.begin(), h.end());
  // A negative lie wraps when cast to size_t, but the unsigned addition wraps back, so 9 bytes
  // with a lie of -4 claim 5. The lie changes the length field alone; the bytes in the packet stay
  // as they are.
  const size_t n = b.size() + static_cast<size_t>(lie);
  b[1] = static_cast<uint8_t>(n >> 8);
  b[2] = static_cast<uint8_t>(n);
  return b;
}

class ObxHdrs : public ObxTest {};

TEST_F(ObxHdrs, FreshPacketHasThePrependAreaAndItsRoom) {
  BT_HDR* p = OBX_HdrInit(0, 255);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->event, 0);
  EXPECT_EQ(p->len, 0);
  EXPECT_EQ(p->offset, 33);
  // The expected room is derived from the real size of the buffer, so the check does not depend on
  // which pool served the request. Once 255 data bytes or more are there, the MTU of 255 is the
  // limit and 255 - 35 = 220 bytes are left for headers.
  const uint16_t data = static_cast<uint16_t>(GKI_get_buf_size(p) - 8);
  EXPECT_EQ(p->layer_specific, std::min<uint16_t>(data, 255) - 35);
  GKI_freebuf(p);
  // Above 4111 bytes the large pool serves; the room still follows the MTU.
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  // The two MTUs differ so that the room shows which one was used: 8065 - 35 = 8030 for the plain
  // handle, 700 - 35 = 665 when the handle carries the receive MTU flag.
  cb->ll_cb.tx_mtu = 8065;
  cb->ll_cb.rx_mtu = 700;
  p = OBX_HdrInit(cb->ll_cb.handle, 8106);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(GKI_get_buf_size(p), 8065 + 41);
  EXPECT_EQ(p->layer_specific, 8065 - 35);
  GKI_freebuf(p);
  p = OBX_HdrInit(static_cast<tOBX_HANDLE>(cb->ll_cb.handle | OBX_HANDLE_RX_MTU_MASK), 8106);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->layer_specific, 700 - 35);
  GKI_freebuf(p);
}

// One writer call and the complete packet content it must leave. The expected text covers the
// whole data and not just the tail, because each case starts on a new packet.
struct WriterCase {
  const char* name;
  std::function<BOOLEAN(BT_HDR*)> add;
  const char* bytes;  // nullptr: refused
};

TEST_F(ObxHdrs, EveryWriterPutsItsHeaderOnTheWire) {
  // These arrays are static because the lambdas below have empty captures: they may name static
  // locals, while an automatic array used this way would not compile.
  static const uint8_t ab[] = {'a', 'b'};
  static const uint16_t unit_a[] = {'A', 0};
  static uint8_t nine = 9;
  // The second triplet has length 0 and no data pointer, so the writer must emit its tag and
  // length and leave the pointer alone. The header length is then 3 + (2 + 1) + (2 + 0) = 8.
  static const tOBX_TRIPLET trip[] = {{1, 1, &nine}, {2, 0, nullptr}};
  static const uint8_t uuid[] = {0xF9, 0xEC};
  // Sequence and text headers carry a two-byte length that counts the id and the length itself, so
  // an empty one says 3. UTF-8 input goes out as big-endian 16-bit units with a terminator: c3 a9
  // becomes 00 e9 00 00, length 3 + 4 = 7. The four-byte character in the last name needs a
  // surrogate pair, d8 3d de 00, which with the terminator makes 3 + 4 + 2 = 9.
  const std::vector<WriterCase> cases = {
      {"one byte", [](BT_HDR* p) { return OBX_Add1ByteHdr(p, OBX_HI_SRM, 1); }, "97 01"},
      {"four bytes", [](BT_HDR* p) { return OBX_Add4ByteHdr(p, OBX_HI_CONN_ID, 0x01020304); }, "cb 01 02 03 04"},
      {"byte sequence", [](BT_HDR* p) { return OBX_AddByteStrHdr(p, OBX_HI_TYPE, ab, 2); }, "42 00 05 61 62"},
      {"empty byte sequence", [](BT_HDR* p) { return OBX_AddByteStrHdr(p, OBX_HI_WHO, ab, 0); }, "4a 00 03"},
      {"unicode", [](BT_HDR* p) { return OBX_AddUnicodeHdr(p, OBX_HI_NAME, unit_a, 2); }, "01 00 07 00 41 00 00"},
      {"empty unicode", [](BT_HDR* p) { return OBX_AddUnicodeHdr(p, OBX_HI_NAME, nullptr, 0); }, "01 00 03"},
      {"triplets", [](BT_HDR* p) { return OBX_AddTriplet(p, OBX_HI_APP_PARMS, trip, 2); }, "4c 00 08 01 01 09 02 00"},
      {"no triplets", [](BT_HDR* p) { return OBX_AddAppParamHdr(p, nullptr, 0); }, "4c 00 03"},
      {"target", [](BT_HDR* p) { return OBX_AddTargetHdr(p, uuid, 2); }, "46 00 05 f9 ec"},
      {"type with terminator", [](BT_HDR* p) { return OBX_AddTypeHdr(p, "x/y"); }, "42 00 07 78 2f 79 00"},
      {"who", [](BT_HDR* p) { return OBX_AddWhoHdr(p, uuid, 1); }, "4a 00 04 f9"},
      {"body", [](BT_HDR* p) { return OBX_AddBodyHdr(p, ab, 2, FALSE); }, "48 00 05 61 62"},
      {"end of body", [](BT_HDR* p) { return OBX_AddBodyHdr(p, ab, 0, TRUE); }, "49 00 03"},
      {"length", [](BT_HDR* p) { return OBX_AddLengthHdr(p, 0x100); }, "c3 00 00 01 00"},
      {"permissions", [](BT_HDR* p) { return OBX_AddPermissionHdr(p, 1, 2, 3); }, "d6 00 01 02 03"},
      {"utf-8 name", [](BT_HDR* p) { return OBX_AddUtf8NameHdr(p, "\xc3\xa9"); }, "01 00 07 00 e9 00 00"},
      {"null name", [](BT_HDR* p) { return OBX_AddUtf8NameHdr(p, nullptr); }, "01 00 03"},
      {"description", [](BT_HDR* p) { return OBX_AddUtf8DescrHdr(p, "a"); }, "05 00 07 00 61 00 00"},
      {"dest name, a pair", [](BT_HDR* p) { return OBX_AddUtf8DestNameHdr(p, "\xf0\x9f\x98\x80"); },
       "15 00 09 d8 3d de 00 00 00"},
      {"one byte of another class", [](BT_HDR* p) { return OBX_Add1ByteHdr(p, OBX_HI_TYPE, 1); }, nullptr},
      {"four bytes of another class", [](BT_HDR* p) { return OBX_Add4ByteHdr(p, OBX_HI_SRM, 1); }, nullptr},
      {"sequence of another class", [](BT_HDR* p) { return OBX_AddByteStrHdr(p, OBX_HI_NAME, ab, 2); }, nullptr},
      {"unicode of another class", [](BT_HDR* p) { return OBX_AddUnicodeHdr(p, OBX_HI_BODY, unit_a, 2); }, nullptr},
      {"triplets of another class", [](BT_HDR* p) { return OBX_AddTriplet(p, OBX_HI_SRM, trip, 2); }, nullptr},
      {"null type", [](BT_HDR* p) { return OBX_AddTypeHdr(p, nullptr); }, nullptr},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR* p = OBX_HdrInit(0, 255);
    // Taken before the writer runs, since a refused header must leave both the length and the room
    // as they were.
    const uint16_t room = p->layer_specific;
    const BOOLEAN ok = c.add(p);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(p->len, 0);
      EXPECT_EQ(p->layer_specific, room);
    } else {
      EXPECT_TRUE(ok);
      // The expected text goes through Hex and ToHex as well, so both sides have the same spacing
      // and a mismatch prints readable bytes.
      EXPECT_EQ(ToHex(Data(p)), ToHex(Hex(c.bytes)));
      // The rule that later writers depend on: len grows and layer_specific shrinks by the same
      // number of bytes.
      EXPECT_EQ(p->layer_specific, room - p->len);
    }
    GKI_freebuf(p);
  }
  // A null packet is tried outside the table because the loop reads the fields of the packet after
  // the call.
  EXPECT_FALSE(OBX_Add1ByteHdr(nullptr, OBX_HI_SRM, 1));
  EXPECT_FALSE(OBX_AddUtf8NameHdr(nullptr, "a"));
}

TEST_F(ObxHdrs, AHeaderThatDoesNotFitIsNotWrittenAtAll) {
  BT_HDR* p = OBX_HdrInit(0, 255);
  // Four bytes of room, set by hand. The four-byte header needs 1 + 4 = 5, the sequence of two 3 +
  // 2 = 5, and the name "a" 3 + 4 = 7 with its terminator, so all three must fail with nothing
  // written, not even an id.
  p->layer_specific = 4;
  static const uint8_t four[] = {1, 2, 3, 4};
  EXPECT_FALSE(OBX_Add4ByteHdr(p, OBX_HI_LENGTH, 1));
  EXPECT_FALSE(OBX_AddByteStrHdr(p, OBX_HI_BODY, four, 2));
  EXPECT_FALSE(OBX_AddUtf8NameHdr(p, "a"));
  EXPECT_EQ(p->len, 0);
  // A sequence of one byte takes 3 + 1 = 4 and fits exactly, which pins the limit from the other
  // side: equal to the room is still accepted.
  EXPECT_TRUE(OBX_AddByteStrHdr(p, OBX_HI_BODY, four, 1));
  EXPECT_EQ(p->layer_specific, 0);
  EXPECT_FALSE(OBX_Add1ByteHdr(p, OBX_HI_SRM, 1));
  EXPECT_EQ(ToHex(Data(p)), "48 00 04 01");
  GKI_freebuf(p);
}

// The target writer looks at what the packet already holds. The last case uses a one-byte header
// of the same size as the sequence number, so it shows that the id counts and not just the length
// of what is in front.
TEST_F(ObxHdrs, TargetGoesFirstOrBehindALoneSessionSequenceNumber) {
  static const uint8_t uuid[] = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<void(BT_HDR*)> before;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty", [](BT_HDR*) {}, true},
      {"behind ssn", [](BT_HDR* p) { OBX_Add1ByteHdr(p, OBX_HI_SESSION_SN, 7); }, true},
      {"behind connection id", [](BT_HDR* p) { OBX_Add4ByteHdr(p, OBX_HI_CONN_ID, 1); }, false},
      {"behind ssn and more",
       [](BT_HDR* p) {
         OBX_Add1ByteHdr(p, OBX_HI_SESSION_SN, 7);
         OBX_Add1ByteHdr(p, OBX_HI_SRM, 1);
       },
       false},
      {"behind another one-byte header", [](BT_HDR* p) { OBX_Add1ByteHdr(p, OBX_HI_SRM, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR* p = OBX_HdrInit(0, 255);
    c.before(p);
    const uint16_t len = p->len;
    EXPECT_EQ(OBX_AddTargetHdr(p, uuid, 3), c.accepted ? TRUE : FALSE);
    // The target adds three bytes of header and three of value, for example 2 + 6 = 8 behind a
    // session sequence number. When refused it must not have moved the length.
    EXPECT_EQ(p->len, c.accepted ? len + 6 : len);
    GKI_freebuf(p);
  }
}

// Writing in place takes two steps: the start call returns the address where the value belongs and
// how much may go there, the caller fills it, and the end call puts the id and length in front and
// counts the bytes. Until the end call the packet does not change.
TEST_F(ObxHdrs, BodiesAreWrittenInPlace) {
  BT_HDR* p = OBX_HdrInit(0, 255);
  OBX_Add4ByteHdr(p, OBX_HI_CONN_ID, 1);
  const uint16_t room = p->layer_specific;
  // len is both input and output: 0 asks for all the room there is, another value asks for that
  // many bytes and comes back reduced if they do not fit.
  uint16_t len = 0;
  uint8_t* v = OBX_AddBodyStart(p, &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(len, room - 3);  // the most that fits
  // The value begins behind the 5 bytes of the connection id and the 3 bytes kept free for the
  // body's id and length.
  EXPECT_EQ(v, bt_hdr_data(p) + 5 + 3);
  len = 3;
  // The second start returns the same address, which shows that the first one reserved nothing. A
  // start may therefore be repeated or given up without an end.
  EXPECT_EQ(OBX_AddBodyStart(p, &len), v);
  EXPECT_EQ(len, 3);
  // With 215 bytes of room, for example, 213 are asked for and 212 granted, because three go to
  // the header.
  len = static_cast<uint16_t>(room - 2);  // not smaller than room - 2: cut to what fits
  OBX_AddByteStrStart(p, &len);
  EXPECT_EQ(len, room - 3);
  std::memcpy(v, "xyz", 3);
  // A null data pointer tells the end call that the bytes are already in place. The length has to
  // be given again, since the start call kept no record of it.
  EXPECT_TRUE(OBX_AddBodyEnd(p, nullptr, 3, TRUE));
  EXPECT_EQ(ToHex(Data(p)), "cb 00 00 00 01 49 00 06 78 79 7a");
  EXPECT_EQ(p->layer_specific, room - 6);
  EXPECT_FALSE(OBX_AddBodyEnd(p, nullptr, p->layer_specific, FALSE));  // one over
  // A byte sequence closed by the plain writer with no data.
  v = OBX_AddByteStrStart(p, &(len = 2));
  std::memcpy(v, "\x01\x02", 2);
  EXPECT_TRUE(OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, nullptr, 2));
  // Eleven bytes are in front, and each prints as two digits and a space, so the new header begins
  // at character 33.
  EXPECT_EQ(ToHex(Data(p)).substr(33), "4c 00 05 01 02");
  p->layer_specific = 2;
  // Two bytes of room cannot hold even the three-byte header, so there is no address to hand out.
  // The assignment in parentheses yields len itself, so the call still gets the address of that
  // variable.
  EXPECT_EQ(OBX_AddBodyStart(p, &(len = 0)), nullptr);
  GKI_freebuf(p);
}

// --- readers -------------------------------------------------------------------------

TEST_F(ObxHdrs, EveryReaderFindsItsHeaderInAReceivedPacket) {
  const Bytes b = Packet("82",
                         "cb 00 00 00 2a "             // connection id
                         "01 00 0b 00 41 00 42 00 43 00 00 "  // name ABC
                         "42 00 07 78 2f 79 00 "       // type
                         "46 00 05 f9 ec "             // target
                         "4a 00 04 77 "                // who
                         "c3 00 00 10 00 "             // length
                         "d6 00 07 05 01 "             // permissions
                         "94 01 "                      // action move
                         "97 01 "                      // srm
                         "4c 00 0c 01 01 aa 02 02 bb cc 03 00 "  // app params
                         "48 00 05 61 62 "             // body
                         "49 00 03");                  // end of body
  // The event matters to the readers: it decides how many fixed bytes they skip before the first
  // header. For a PUT request that is three, the code and the length.
  BT_HDR* p = RxPkt(b, OBX_PUT_REQ_EVT);
  uint32_t v4 = 0;
  EXPECT_TRUE(OBX_Read4ByteHdr(p, OBX_HI_CONN_ID, &v4));
  EXPECT_EQ(v4, 42u);
  EXPECT_TRUE(OBX_ReadLengthHdr(p, &v4));
  EXPECT_EQ(v4, 0x1000u);
  uint8_t u = 0, g = 0, o = 0;
  EXPECT_TRUE(OBX_ReadPermissionHdr(p, &u, &g, &o));
  EXPECT_EQ((std::vector<int>{u, g, o}), (std::vector<int>{7, 5, 1}));
  uint8_t v1 = 0;
  EXPECT_TRUE(OBX_ReadActionIdHdr(p, &v1));
  EXPECT_EQ(v1, OBX_ACT_MOVE);
  EXPECT_TRUE(OBX_Read1ByteHdr(p, OBX_HI_SRM, &v1));
  EXPECT_EQ(v1, 1);
  EXPECT_FALSE(OBX_Read1ByteHdr(p, OBX_HI_SRM_PARAM, &v1));
  uint8_t* d = nullptr;
  uint16_t n = 0;
  EXPECT_TRUE(OBX_ReadTypeHdr(p, &d, &n));
  // The reader hands back a pointer and a length rather than a string. The length is the header's
  // 7 less 3, so the terminating zero is counted.
  EXPECT_EQ(ToHex(d, n), "78 2f 79 00");
  EXPECT_TRUE(OBX_ReadTargetHdr(p, &d, &n, 0));
  EXPECT_EQ(ToHex(d, n), "f9 ec");
  EXPECT_FALSE(OBX_ReadTargetHdr(p, &d, &n, 1));  // no second one in a row
  EXPECT_FALSE(OBX_ReadTargetHdr(p, &d, &n, 255));
  EXPECT_TRUE(OBX_ReadWhoHdr(p, &d, &n));
  EXPECT_EQ(ToHex(d, n), "77");
  uint8_t name[16];
  EXPECT_TRUE(OBX_ReadUtf8NameHdr(p, name, sizeof(name)));
  EXPECT_STREQ(reinterpret_cast<char*>(name), "ABC");
  EXPECT_FALSE(OBX_ReadUtf8DescrHdr(p, name, sizeof(name)));
  // The buffer still held "ABC" from the call before, so this shows that an absent header leaves
  // an empty string and not the old text.
  EXPECT_STREQ(reinterpret_cast<char*>(name), "");
  // Starts as TRUE so that the FALSE expected below has to come from the reader.
  BOOLEAN end = TRUE;
  // The return value counts the body headers of both kinds, here 48 and 49, while the data and its
  // length come from the first kind alone.
  EXPECT_EQ(OBX_ReadBodyHdr(p, &d, &n, &end), 2);  // Body wins, end FALSE
  EXPECT_FALSE(end);
  EXPECT_EQ(ToHex(d, n), "61 62");
  uint8_t num_body = 0;
  EXPECT_EQ(OBX_ReadNumHdrs(p, &num_body), 12);
  EXPECT_EQ(num_body, 2);
  EXPECT_EQ(OBX_ReadHdrLen(p, OBX_HI_NAME), 11);
  // 0xFFFF stands for an absent header; 0 is not used for that here.
  EXPECT_EQ(OBX_ReadHdrLen(p, OBX_HI_DEST_NAME), 0xFFFF);
  EXPECT_EQ(OBX_CheckHdr(p, OBX_HI_CONN_ID), bt_hdr_data(p) + 3);
  // The pointer is one byte behind the start of the connection id header, which is enough to leave
  // that header out. The name is found next, at 3 + 5 = 8.
  EXPECT_EQ(OBX_CheckNext(p, bt_hdr_data(p) + 4, OBX_HI_CONN_ID), nullptr);
  EXPECT_EQ(OBX_CheckNext(p, bt_hdr_data(p) + 4, OBX_HI_NAME), bt_hdr_data(p) + 8);
  tOBX_TRIPLET t[4];
  // The count goes in as the capacity of the array and comes out as the number of triplets stored:
  // the nine value bytes split into 3 + 4 + 2, so 4 becomes 3.
  uint8_t nt = 4;
  EXPECT_TRUE(OBX_ReadTriplet(p, OBX_HI_APP_PARMS, t, &nt));
  ASSERT_EQ(nt, 3);
  EXPECT_EQ(t[1].tag, 2);
  EXPECT_EQ(ToHex(t[1].p_array, t[1].len), "bb cc");
  EXPECT_EQ(t[2].len, 0);
  nt = 2;  // the caller's capacity holds
  EXPECT_TRUE(OBX_ReadTriplet(p, OBX_HI_APP_PARMS, t, &nt));
  EXPECT_EQ(nt, 2);
  uint8_t tag = 0, alen = 0;
  uint8_t* ap = nullptr;
  // The last argument is an index from 0, so 1 picks the second triplet, and 3 below is one past
  // the last of three.
  EXPECT_TRUE(OBX_ReadAppParamHdr(p, &tag, &ap, &alen, 1));
  EXPECT_EQ(tag, 2);
  EXPECT_EQ(alen, 2);
  EXPECT_FALSE(OBX_ReadAppParamHdr(p, &tag, &ap, &alen, 3));
  GKI_freebuf(p);
}

TEST_F(ObxHdrs, ReadersEdgeCases) {
  // Action ids beyond set-permissions are refused.
  BT_HDR* p = RxPkt(Packet("82", "94 03"), OBX_PUT_REQ_EVT);
  uint8_t act = 9;
  EXPECT_FALSE(OBX_ReadActionIdHdr(p, &act));
  GKI_freebuf(p);
  // End of Body alone: end TRUE.
  p = RxPkt(Packet("82", "49 00 04 7a"), OBX_PUT_REQ_EVT);
  uint8_t* d = nullptr;
  uint16_t n = 0;
  BOOLEAN end = FALSE;
  EXPECT_EQ(OBX_ReadBodyHdr(p, &d, &n, &end), 1);
  EXPECT_TRUE(end);
  EXPECT_EQ(ToHex(d, n), "7a");
  GKI_freebuf(p);
  // A name split over two headers in a row reads as one text.
  p = RxPkt(Packet("82", "01 00 07 00 41 00 42 01 00 09 00 43 00 44 00 00"), OBX_PUT_REQ_EVT);
  // The first header holds two units and no terminator, the second holds two and the terminator,
  // so the joined text is 2 + 3 = 5 units.
  uint16_t units[8];
  uint16_t nu = 8;
  EXPECT_TRUE(OBX_ReadUnicodeHdr(p, OBX_HI_NAME, units, &nu));
  EXPECT_EQ(nu, 5);
  uint8_t text[8];
  EXPECT_TRUE(OBX_ReadUtf8NameHdr(p, text, sizeof(text)));
  EXPECT_STREQ(reinterpret_cast<char*>(text), "ABCD");
  EXPECT_TRUE(OBX_ReadUtf8NameHdr(p, text, 3));  // cut to the caller's size
  EXPECT_STREQ(reinterpret_cast<char*>(text), "AB");
  // Too small a capacity cuts the text and still returns TRUE, so the caller cannot tell from the
  // result that units were left out.
  nu = 3;
  EXPECT_TRUE(OBX_ReadUnicodeHdr(p, OBX_HI_NAME, units, &nu));
  EXPECT_EQ(nu, 3);
  GKI_freebuf(p);
  // Byte sequences in a run: next picks among them.
  p = RxPkt(Packet("80 10 00 01 00", "46 00 04 01 46 00 04 02 4a 00 03 46 00 04 03"), OBX_CONNECT_REQ_EVT);
  EXPECT_TRUE(OBX_ReadTargetHdr(p, &d, &n, 1));
  EXPECT_EQ(ToHex(d, n), "02");
  // Index 2 would be the target 03, but a Who header stands before it and ends the run. The length
  // is set to 0 on failure.
  EXPECT_FALSE(OBX_ReadTargetHdr(p, &d, &n, 2));
  EXPECT_EQ(n, 0);
  GKI_freebuf(p);
  // A triplet that runs past its header ends the list there.
  p = RxPkt(Packet("82", "4c 00 09 01 01 aa 02 05 bb"), OBX_PUT_REQ_EVT);
  tOBX_TRIPLET t[3];
  uint8_t nt = 3;
  // The second triplet claims five bytes where one is left in the header. The first one is still
  // delivered and the call succeeds.
  EXPECT_TRUE(OBX_ReadTriplet(p, OBX_HI_APP_PARMS, t, &nt));
  EXPECT_EQ(nt, 1);
  GKI_freebuf(p);
  // An empty triplet header.
  p = RxPkt(Packet("82", "4c 00 03"), OBX_PUT_REQ_EVT);
  nt = 3;
  // TRUE with a count of 0 means the header is there but empty, which a caller can tell from a
  // missing header by the return value.
  EXPECT_TRUE(OBX_ReadTriplet(p, OBX_HI_APP_PARMS, t, &nt));
  EXPECT_EQ(nt, 0);
  GKI_freebuf(p);
}

TEST_F(ObxHdrs, HeadersStartBehindTheFixedFieldsOfTheirEvent) {
  // The same bytes seen as a CONNECT skip four more bytes than as a PUT.
  const Bytes b = Packet("80 10 00 ff ff", "97 01");
  // The packet is 80 00 09 10 00 ff ff 97 01. A CONNECT has its headers at byte 7, so the walk
  // lands on 97 and never takes the ff bytes for a header.
  BT_HDR* p = RxPkt(b, OBX_CONNECT_REQ_EVT);
  uint8_t v = 0;
  EXPECT_TRUE(OBX_Read1ByteHdr(p, OBX_HI_SRM, &v));
  p->event = OBX_SETPATH_REQ_EVT;  // starts at 5: "ff ff" is a 4-byte header cut short
  EXPECT_FALSE(OBX_Read1ByteHdr(p, OBX_HI_SRM, &v));
  p->event = OBX_CONNECT_RSP_EVT;
  EXPECT_TRUE(OBX_Read1ByteHdr(p, OBX_HI_SRM, &v));
  GKI_freebuf(p);
  // A SETPATH response has no fixed fields.
  p = RxPkt(Packet("a0", "97 01"), OBX_SETPATH_RSP_EVT);
  EXPECT_TRUE(OBX_Read1ByteHdr(p, OBX_HI_SRM, &v));
  // Events outside 1..15 report every header absent.
  for (uint8_t ev : {0, 16, 17, 255}) {
    // The bytes stay the same and the event alone changes, so a lookup that fails here fails
    // because of the event.
    p->event = ev;
    EXPECT_FALSE(OBX_Read1ByteHdr(p, OBX_HI_SRM, &v)) << int(ev);
  }
  GKI_freebuf(p);
}

struct MalformedCase {
  const char* name;
  const char* headers;
  int lie;          // added to the packet length field
  int num;          // headers the walk sees
  bool srm_found;   // the SRM header at the end is reached
};

TEST_F(ObxHdrs, AMalformedHeaderEndsTheWalk) {
  // The length of a sequence or text header includes its own three bytes, so 0, 1 and 2 are
  // impossible, and a step of 0 would keep a walk on the same header. The end of the walk is the
  // smaller of the length field and the bytes present: 9 - 4 = 5 hides the body behind the SRM
  // header, 9 + 100 changes nothing, and 5 - 3 = 2 lies before the first header.
  const std::vector<MalformedCase> cases = {
      {"well formed", "48 00 04 61 97 01", 0, 2, true},
      {"sequence length 0", "48 00 00 97 01", 0, 0, false},
      {"sequence length 1", "48 00 01 97 01", 0, 0, false},
      {"sequence length 2", "48 00 02 97 01", 0, 0, false},
      {"unicode length 2", "01 00 02 97 01", 0, 0, false},
      {"empty sequence is fine", "48 00 03 97 01", 0, 2, true},
      {"sequence past the end", "97 01 48 00 09 61", 0, 1, true},
      {"sequence length cut", "97 01 48 00", 0, 1, true},
      {"one byte cut", "48 00 03 97", 0, 1, false},
      {"four bytes cut", "97 01 cb 00 00", 0, 1, true},
      {"length field shorter than the packet", "97 01 48 00 04 61", -4, 1, true},
      {"length field longer than the packet", "48 00 04 61 97 01", 100, 2, true},
      {"length field inside the fixed part", "97 01", -3, 0, false},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR* p = RxPkt(Packet("82", c.headers, c.lie), OBX_PUT_REQ_EVT);
    uint8_t nb = 0;
    // Headers in front of the malformed one still count; the bad one and what follows it do not.
    EXPECT_EQ(OBX_ReadNumHdrs(p, &nb), c.num);
    uint8_t v = 0;
    EXPECT_EQ(OBX_Read1ByteHdr(p, OBX_HI_SRM, &v) != 0, c.srm_found);
    GKI_freebuf(p);
  }
  // The standalone length: 0 for what is malformed.
  const Bytes h = Hex("48 00 02 01 00 07 41 cb 00");
  // The second argument says how many bytes may be used. This sequence claims 2, less than its own
  // three bytes, so it has no valid length even though all it claims is there.
  EXPECT_EQ(obx_read_header_len(h.data(), 3), 0);
  EXPECT_EQ(obx_read_header_len(h.data() + 3, 3), 0);  // 7 claimed, 3 there
  EXPECT_EQ(obx_read_header_len(h.data() + 3, 7), 7);
  EXPECT_EQ(obx_read_header_len(h.data() + 7, 2), 0);
  EXPECT_EQ(obx_read_header_len(h.data() + 7, 5), 5);
}

TEST_F(ObxHdrs, APacketStillBeingBuiltIsCountedFromItsData) {
  // A packet from OBX_HdrInit has event 0 and no code or length in front yet, so the count has to
  // begin at the first data byte instead of behind fixed fields.
  BT_HDR* p = OBX_HdrInit(0, 255);
  OBX_Add1ByteHdr(p, OBX_HI_SESSION_SN, 1);
  OBX_AddBodyHdr(p, nullptr, 0, TRUE);
  uint8_t nb = 0;
  EXPECT_EQ(OBX_ReadNumHdrs(p, &nb), 2);
  EXPECT_EQ(nb, 1);
  // Readers other than the count look at received (or sent) packets only.
  EXPECT_EQ(OBX_CheckHdr(p, OBX_HI_SESSION_SN), nullptr);
  GKI_freebuf(p);
}

TEST_F(ObxHdrs, DupAndLengthAndCodeHelpers) {
  BT_HDR* p = RxPkt(Packet("82", "48 00 04 61"), OBX_PUT_REQ_EVT);
  BT_HDR* d = obx_dup_pkt(p);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Data(d), Data(p));
  EXPECT_EQ(d->event, p->event);
  EXPECT_EQ(d->offset, p->offset);
  uint8_t code = 0;
  // The code argument works both ways: 0 asks for the packet's first byte, another value is stored
  // there. It must be cleared before a read, or the read turns into a write.
  obx_access_rsp_code(d, &code);
  EXPECT_EQ(code, 0x82);
  code = 0xA0;
  obx_access_rsp_code(d, &code);
  EXPECT_EQ(bt_hdr_data(d)[0], 0xA0);
  // Cutting len does not touch the length bytes inside the packet; obx_adjust_packet_len brings
  // bytes 1 and 2 in line with it, here from 7 to 5.
  d->len = 5;
  obx_adjust_packet_len(d);
  EXPECT_EQ(ToHex(Data(d)), "a0 00 05 48 00");
  GKI_freebuf(d);
  GKI_freebuf(p);
}

}  // namespace
}  // namespace obxtest
