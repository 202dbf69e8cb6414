// The link card's identity: its firmware version block, read once per board
// at configuration through the card's backend and shared by the device and
// its board library.
#ifndef MARLO_CARD_IDENTITY_H
#define MARLO_CARD_IDENTITY_H

#include <string>

#include "quarn/hardware/driver/AxiVersion.h"
#include "quarn/hardware/driver/CardBackend.h"

class CardIdentity {
public:
    using Status = quarn::hardware::driver::VersionStatus;

    // The version request of the card at devName ("/dev/datadev_0"). A
    // backend that throws counts as a refusal and is reported.
    static CardIdentity read(const std::string& devName);
    CardIdentity(std::string devName, Status status,
                 const quarn::hardware::driver::AxiVersion& block);

    // What the device and the library each print of it: "Error opening
    // <node>" when the node could not be opened; the three version lines,
    // the first "<who>: -- Core Axi Version --", when the block was read;
    // nothing when the driver refused the request.
    void print(const char* who) const;

    const std::string& devName() const { return m_devName; }
    Status status() const { return m_status; }
    bool versionRead() const { return m_status == Status::Read; }
    // Zero unless the block was read.
    const quarn::hardware::driver::AxiVersion& block() const { return m_block; }
    // The firmware version as the library keeps it ("0x0102abcd"); empty
    // unless the block was read.
    std::string firmwareVersionText() const;

private:
    std::string m_devName;
    Status m_status;
    quarn::hardware::driver::AxiVersion m_block;
};

#endif
