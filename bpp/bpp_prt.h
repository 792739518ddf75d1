// The printer side of basic printing: the parser that reads a sender's SOAP
// request into its request record, and the writers of the printer's
// answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bpp/bpp_soap.h"

constexpr uint8_t BPP_PR_MAX_IDS = 19;     // requested attributes of one request
constexpr uint8_t BPP_PR_MAX_ENTRIES = 11; // the job attributes a create job may carry
constexpr uint16_t BPP_PR_TEXT_MAX = 255;  // one text value of a request
// The most of one SOAP request body the printer takes, over all its packets.
constexpr uint32_t BPP_PR_REQ_MAX = 16384;

// Request record, filled by the request parser.
struct tBPP_PR_REQ {
  uint8_t op;
  tBPP_ATTR_LIST attrs;  // create job(s): job attributes; get margins: media
  uint8_t num_ids;       // get printer / job attributes
  uint8_t ids[BPP_PR_MAX_IDS];
  uint32_t job_id;
  bool has_job_id;
  // Storage of the list's entries and texts.
  tBPP_SOAP_ATTR entries[BPP_PR_MAX_ENTRIES];
  char texts[4][BPP_PR_TEXT_MAX + 1];
};

// The operation named by the SOAPACTION line of the header block: the
// request name after "#" up to the closing quote; 0 none.
uint8_t bpp_psp_soapaction(const uint8_t* p, size_t len);

// Parses a whole request body (header block and envelope) into *r.
// BPP_SUCCESS, or BPP_INVALID for a request the printer refuses (0x40):
// not well-formed, wrong namespace, SOAPACTION and operation element
// disagreeing, or a parameter its operation needs missing.
tBPP_STATUS bpp_psp_parse(const uint8_t* p, size_t len, tBPP_PR_REQ* r);

// One answer of the printer.
struct tBPP_PR_RSP {
  uint8_t op;
  uint16_t op_status;
  uint32_t job_id;                // create job(s), job attributes, cancel job
  const tBPP_ATTR_LIST* p_list;   // printer attributes, job attributes, event
  const char* margins;            // get margins
};
// Writes the whole answer body into p (room bytes): header block without
// SOAPACTION, content, OperationStatus, closing tags, CONTENT-LENGTH of the
// envelope. Its length, or 0 with *p_status BPP_INVALID (a value outside
// its table, too long for room).
uint32_t bpp_psb_build_rsp(const tBPP_PR_RSP* r, char* p, uint32_t room, tBPP_STATUS* p_status);
