// The printer's document store: what a sender sends on a job channel is
// written to one folder. Each document goes to a new temporary file there
// (created exclusively, never through a link) and takes its name only when
// it is complete, without replacing a file of that name.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t BPP_STORE_MAX = 3;  // one document per printer at a time
constexpr size_t BPP_STORE_PATH = 512;

// The folder (a host path); false when it is not a directory. Leftover
// temporary files of an earlier run are removed.
bool bpp_prt_store_init(const char* p_dir);
// The path a document named p_name (the sender's Name, or none) is stored
// under: one path element of the name, "document" when the name is not one.
void bpp_prt_store_path(const char* p_name, char* p_out, size_t out_len);
// Opens a new temporary file for the document of p_path; its fd or -1.
int bpp_prt_store_open(const char* p_path);
bool bpp_prt_store_write(int fd, const uint8_t* p, uint16_t len);
// The document of fd is closed (the call-out's close) or complete (the
// printer's put-complete event); it takes its name once both happened.
void bpp_prt_store_close(int fd);
void bpp_prt_store_complete(const char* p_path);
// A document that did not complete (aborted, channel closed) is removed.
void bpp_prt_store_drop(const char* p_path);
// The name the last completed document of p_path took ("" none).
const char* bpp_prt_store_stored(const char* p_path);
