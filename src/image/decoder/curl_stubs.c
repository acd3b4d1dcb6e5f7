/* The decoder program links CFITSIO statically, without the network library that CFITSIO's remote
 * file drivers call: the program opens only a local file on disk (fits_open_diskfile), never a URL.
 * These stand-ins satisfy the static library's references; were a remote driver ever reached, it
 * would fail at once (CURLE_FAILED_INIT, no handle). Leaving out the network library and its
 * thirty-odd dependencies (TLS, Kerberos, LDAP...) makes the program start several times faster. */
#include <stddef.h>

typedef void CURL;
enum { kCurlFailedInit = 2 };

int curl_global_init(long flags) {
    (void)flags;
    return kCurlFailedInit;
}
void curl_global_cleanup(void) {}
CURL *curl_easy_init(void) {
    return NULL;
}
int curl_easy_setopt(CURL *curl, int option, ...) {
    (void)curl;
    (void)option;
    return kCurlFailedInit;
}
int curl_easy_perform(CURL *curl) {
    (void)curl;
    return kCurlFailedInit;
}
void curl_easy_cleanup(CURL *curl) {
    (void)curl;
}
