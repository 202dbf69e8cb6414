// The card's firmware version block through its backend, and its lines.
#include "CardIdentity.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "errlog.h"

CardIdentity CardIdentity::read(const std::string& devName)
{
    quarn::hardware::driver::AxiVersion block;
    // Starts as Refused because a backend that throws never assigns it, and the failure then
    // counts as a refusal.
    Status status = Status::Refused;
    try {
        status = quarn::hardware::driver::CardRegistry::readVersion(devName, block);
    } catch (const std::exception& e) {
        errlogPrintf("CardIdentity::read error: version request of %s failed: %s!\n",
                     devName.c_str(), e.what());
    } catch (...) {
        errlogPrintf("CardIdentity::read error: version request of %s failed!\n", devName.c_str());
    }
    // The block may be unset or half filled after a failure; clearing it keeps block() at zero
    // unless it was read.
    if (status != Status::Read)
        std::memset(&block, 0, sizeof(block));
    return CardIdentity(devName, status, block);
}

CardIdentity::CardIdentity(std::string devName, Status status,
                           const quarn::hardware::driver::AxiVersion& block)
    : m_devName(std::move(devName)), m_status(status), m_block(block)
{
}

void CardIdentity::print(const char* who) const
{
    switch (m_status) {
    case Status::NoNode:
        errlogPrintf("Error opening %s\n", m_devName.c_str());
        break;
    case Status::Read:
        std::printf("%s: -- Core Axi Version --\n", who);
        std::printf("firmwareVersion : %x\n", m_block.firmwareVersion);
        // The precision stops at the array's size, so a build string that fills the array without
        // a terminating zero is not read past its end.
        std::printf("buildString     : %.*s\n",
                    static_cast<int>(strnlen(m_block.buildString, sizeof(m_block.buildString))),
                    m_block.buildString);
        break;
    case Status::Refused:
        break;
    }
    std::fflush(stdout);
}

std::string CardIdentity::firmwareVersionText() const
{
    if (!versionRead())
        return std::string();
    // "0x", eight digits and the terminator take 11 of the 16 bytes. Leading zeros are kept:
    // 0x0102abcd gives "0x0102abcd", where print shows 102abcd.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", m_block.firmwareVersion);
    return text;
}
