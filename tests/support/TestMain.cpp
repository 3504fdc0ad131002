// The main routine of every test program: the layers are connected as the program
// connects them at start-up, then the tests run.
#include "program/Subsystems.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ConnectSubsystems();
    return RUN_ALL_TESTS();
}
