// Keeps the server's cached clock fresh while a test runs, as the control
// loop does in the real program; stops when the returned thread is dropped.
#pragma once

#include "httpd/base/TimeHelper.h"

#include <chrono>
#include <thread>

inline std::jthread StartClockTicker()
{
    return std::jthread([](std::stop_token stop) {
        while (!stop.stop_requested()) {
            QelHttpd::TimeHelper::Update();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}
