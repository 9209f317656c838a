// The test programs' entry point: GoogleTest's own, then the toolkit is
// ended as the program ends it, before the static objects go.
#include <gtest/gtest.h>

#include "qt/eventloop.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    platform::EndApplication();
    return status;
}
