// The target host of the motion datagrams, given as text by a client.
#pragma once

#include <netinet/in.h>

// True when the whole text is one IPv4 address in a form that inet_aton
// accepts (short forms such as "198.18.1" and hexadecimal or octal parts
// included) with nothing before or after it, and is neither 0.0.0.0 nor
// 255.255.255.255. The address is stored in *out (network order) when out
// is not null. Null, empty and over-long texts are refused.
bool parse_target_address(const char *text, in_addr *out);
