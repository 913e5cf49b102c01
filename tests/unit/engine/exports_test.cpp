/*
 * Runs nm on the built library, sorts its defined dynamic symbols into two sets, then checks the
 * listed functions against one and expects the other to be empty.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

// The shared library shows exactly the engine's C interface.
TEST(Exports, SharedLibraryListsEveryExport)
{
    const std::string library = QEL_BIN_DIR "/libqelepoll.so";
    if (access(library.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no " << library << " in this build tree";
    const std::string command = "nm -D --defined-only '" + library + "'";
    // pclose also runs when an assertion returns early; if nm fails, the set stays empty and every
    // name below is reported.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> functions;
    std::set<std::string> internal;
    char line[1024];
    while (fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name))
            continue;
        if (type == "T")
            functions.insert(name);
        // Mangling keeps a class name readable, as in _ZN14QelEpollEngine..., so a substring
        // search finds its symbols whatever their type letter.
        if (name.find("QelEpollEngine") != std::string::npos)
            internal.insert(name);
    }
    for (const char* name :
         {"QelEpoll_Init", "QelEpoll_Start", "QelEpoll_IsRunning", "QelEpoll_Close", "QelEpoll_Listen",
          "QelEpoll_Remove", "QelNowMsec", "Qel_Accept_Init", "Qel_Accept_Add", "Qel_Accept_Remove",
          "Qel_Tcp_WriteByteAsync", "Qel_Tcp_WriteFileAsync", "GetSystemDefines"})
        EXPECT_EQ(functions.count(name), 1u) << name;
    // The message is evaluated only on failure, so begin() is never dereferenced on an empty set.
    EXPECT_TRUE(internal.empty()) << *internal.begin();
}
