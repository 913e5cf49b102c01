/*
 * Runs StdioGuard before Program::Main, whose result becomes the exit status.
 */
#include "aspd/roles/Program.h"
#include "common/StdioGuard.h"

int main(int argc, char** argv)
{
    QelCommon::StdioGuard();
    return QelAspd::Program::Main(argc, argv);
}
