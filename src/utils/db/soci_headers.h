// SOCI's headers as this layer uses them. Debian builds SOCI with Boost, which
// only adds Boost.Fusion binding templates to bind-values.h (no layout of the
// library changes); without Boost's headers those templates are left out.
#ifndef PALUN_UTILS_DB_SOCI_HEADERS_H
#define PALUN_UTILS_DB_SOCI_HEADERS_H

#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#endif  // PALUN_UTILS_DB_SOCI_HEADERS_H
