/*
 * Pins how EscapeBlanks percent-encodes blanks and control bytes while existing escapes, queries
 * and UTF-8 bytes stay.
 */
#include "httpd/base/RequestTarget.h"

#include <gtest/gtest.h>

#include <string>

using QelHttpd::RequestTarget::EscapeBlanks;

TEST(RequestTarget, BlanksAndControlBytesAreEncoded)
{
    EXPECT_EQ(EscapeBlanks("/base/a b"), "/base/a%20b");
    EXPECT_EQ(EscapeBlanks(std::string("/x\t\r\n\x7f", 6)), "/x%09%0D%0A%7F");
    // The explicit length keeps the NUL in the string.
    EXPECT_EQ(EscapeBlanks(std::string("/\0", 2)), "/%00");
    EXPECT_EQ(EscapeBlanks("/plain/%41?q=1&r=\xc3\xa9"), "/plain/%41?q=1&r=\xc3\xa9");
}
