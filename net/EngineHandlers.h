// The C callbacks the network engine hands to the native engine. Each
// takes back its state from the user data; one that arrives without it
// logs and leaves the descriptor alone, since its owner is unknown.
#pragma once

namespace QelNetEngine::EngineHandlers {

// Read waits of NetCore::AsyncWaitRead and NetCore::WaitCanReadAsync.
void EpollEvent_OnCanRead(int sck, int eve, void* udata) noexcept;
void EpollEvent_OnCanRead_ForTask(int sck, int eve, void* udata) noexcept;
// Read waits of QelSocketReader.
void QelSocketReader_OnEpollEvent(int sck, int eve, void* udata) noexcept;
// Completions of every QelTcpWriterApi write form.
void TcpWrite__Complete(int sck, int error, void* udatPtr) noexcept;

}  // namespace QelNetEngine::EngineHandlers
