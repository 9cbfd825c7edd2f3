// zip_crc: the archive's CRC-32 (eight bytes a step) and the CRCs kept by file identity, so a
// range that starts past a file's data need not read the file again. Leans on plat for the
// lock and plat_fs for identities.
#ifndef TOVLS_ZIP_CRC_H
#define TOVLS_ZIP_CRC_H

#include "plat_fs.h"
#include <cstddef>

// The CRC-32 (the archive's polynomial) of n bytes continuing from crc (0 to begin).
unsigned zip_crc32(unsigned crc, const void* p, size_t n);
// The CRC kept for the file of identity id into *crc: 1, or 0 when none is kept for it (or one
// was kept for another version of it since).
int zip_crc_find(const plat_ident* id, unsigned* crc);
// Keeps crc for the file of identity id, in place of whatever shared its slot; nothing kept
// when no memory is left for the slots.
void zip_crc_keep(const plat_ident* id, unsigned crc);
// Forgets the CRCs kept by file identity (a test hook), and says how many are kept now.
void zip_forget_crcs(void);
int zip_kept_crcs(void);

#endif  // TOVLS_ZIP_CRC_H
