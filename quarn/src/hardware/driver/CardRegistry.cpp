#include <cstring>
#include <map>
#include <mutex>

#include "quarn/GeneralError.h"
#include "quarn/hardware/driver/CardBackend.h"

namespace quarn {
namespace hardware {
namespace driver {

namespace {
// The driver table: the one process-wide list of cards, as a real driver
// has one set of device nodes. It is never destroyed: cards still
// registered at exit must not be torn down under channels whose threads
// may still run while static objects are destroyed.
struct Table {
    std::mutex mtx;
    std::map<std::string, CardBackendPtr> cards;
};
Table& table() {
    static Table* instance = new Table;
    return *instance;
}
}  // namespace

void CardRegistry::add(const std::string& path, CardBackendPtr card) {
    if (!card) throw GeneralError::create("CardRegistry::add", "no card given for %s", path.c_str());
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mtx);
    if (!t.cards.emplace(path, std::move(card)).second)
        throw GeneralError::create("CardRegistry::add", "%s already has a card", path.c_str());
}

void CardRegistry::remove(const std::string& path) {
    CardBackendPtr card;   // released outside the lock
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mtx);
    auto found = t.cards.find(path);
    if (found == t.cards.end()) return;
    card = std::move(found->second);
    t.cards.erase(found);
}

CardBackendPtr CardRegistry::find(const std::string& path) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mtx);
    auto found = t.cards.find(path);
    return found == t.cards.end() ? CardBackendPtr() : found->second;
}

VersionStatus CardRegistry::readVersion(const std::string& path, AxiVersion& block) {
    std::memset(&block, 0, sizeof(block));
    CardBackendPtr card = find(path);   // asked outside the table's lock
    return card ? card->readVersion(block) : readNodeVersion(path, block);
}

}  // namespace driver
}  // namespace hardware
}  // namespace quarn
