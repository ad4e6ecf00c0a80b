// Device names the streams are opened on.
#include <gtest/gtest.h>

#include "pcm_streams.h"

namespace {

TEST(PlugDeviceName, QuotesTheWholeName) {
    EXPECT_EQ(plug_device_name("hw:1,0"), "plug:\"hw:1,0\"");
    EXPECT_EQ(plug_device_name("pulse"), "plug:\"pulse\"");
    EXPECT_EQ(plug_device_name("file:'/tmp/a \"b\".raw',raw"), "plug:\"file:'/tmp/a \\\"b\\\".raw',raw\"");
}

}  // namespace
