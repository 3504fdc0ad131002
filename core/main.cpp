#include "core/Log.h"
#include "core/SystemRoot.h"

int main(int argc, char** argv)
{
    SystemRoot::LoadFromEnvironment();
    Log::Instance();
    return 0;
}
