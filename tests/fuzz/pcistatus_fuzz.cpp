// The driver's handling of the card's interrupt statuses and of what the
// card answers to the reads they lead to, and its controller start-up,
// against a scripted card: any status byte, any answer of up to 512 bytes.
#include "driver.h"
#include "pcidevice.h"
#include "streamsorter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <deque>

namespace {

// A card that answers from a script and counts what it was asked.
class ScriptedCard : public PciDevice
{
public:
    std::deque<QByteArray> reads;
    std::deque<QByteArray> records;
    int readCalls = 0;
    int recordCalls = 0;
    quint32 recordTimeout = 0;
    QList<QByteArray> written;

    QByteArray read() override
    {
        ++readCalls;
        return take(reads);
    }
    qint64 write(const QByteArray &data) override
    {
        written.append(data.left(maxTransfer));
        return qMin<qint64>(data.size(), maxTransfer);
    }
    QByteArray readRecord(quint32 timeout) override
    {
        ++recordCalls;
        recordTimeout = timeout;
        return take(records);
    }
    quint8 readInterrupt(quint32) override { return 0; }
    void close() override {}

private:
    static QByteArray take(std::deque<QByteArray> &answers)
    {
        if (answers.empty())
            return QByteArray();
        const QByteArray answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

struct Emitted {
    QList<QByteArray> data;
    QList<uint8_t> interrupts;
    QList<QByteArray> records;

    int count() const { return int(data.size() + interrupts.size() + records.size()); }
};

QByteArray answer(FuzzedDataProvider &input)
{
    const std::string bytes = input.ConsumeRandomLengthString(PciDevice::maxTransfer);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void checkDispatch(Driver &driver, ScriptedCard &card, Emitted &emitted, uint8_t status, const QByteArray &script)
{
    const Emitted before = emitted;
    const int reads = card.readCalls;
    const int recordReads = card.recordCalls;
    driver.dispatch(status);
    const int newReads = card.readCalls - reads;
    const int newRecordReads = card.recordCalls - recordReads;

    switch (status) {
    case Driver::MessageInterrupt:
        // One read; its bytes go on only when there are any.
        if (newReads != 1 || newRecordReads != 0)
            std::abort();
        if (emitted.count() != before.count() + (script.isEmpty() ? 0 : 1))
            std::abort();
        if (!script.isEmpty() && emitted.data.back() != script)
            std::abort();
        break;
    case Driver::DataRecordInterrupt:
        // One record read that waits for the record; what it gave goes on,
        // empty or not.
        if (newReads != 0 || newRecordReads != 1 || card.recordTimeout != PciDevice::waitForever)
            std::abort();
        if (emitted.count() != before.count() + 1 || emitted.records.back() != script)
            std::abort();
        break;
    case Driver::ReadInterrupt:
    case 0:
        if (newReads != 0 || newRecordReads != 0 || emitted.count() != before.count())
            std::abort();
        break;
    default:
        if (newReads != 0 || newRecordReads != 0 || emitted.count() != before.count() + 1
            || emitted.interrupts.back() != status)
            std::abort();
        break;
    }
}

void checkInit(Driver &driver, ScriptedCard &card, Emitted &emitted, const QList<QByteArray> &script)
{
    // What init must do with this script: three commands, each answered
    // within 51 reads, stopping at the first that is not.
    QList<QByteArray> commands;
    int consumed = 0;
    bool expected = true;
    for (const char *command : {"\r", "CW,,1\r", "DU1\r"}) {
        commands.append(command);
        bool answered = false;
        for (int i = 0; i < 51 && !answered; ++i, ++consumed)
            answered = consumed < script.size() && !script.at(consumed).isEmpty();
        if (!answered) {
            expected = false;
            break;
        }
    }

    card.reads.assign(script.begin(), script.end());
    card.written.clear();
    const int reads = card.readCalls;
    const Emitted before = emitted;
    if (driver.init() != expected || card.written != commands || card.readCalls - reads != consumed
        || emitted.count() != before.count())
        std::abort();
    card.reads.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    auto owned = std::make_unique<ScriptedCard>();
    ScriptedCard &card = *owned;
    Driver driver(nullptr, std::move(owned));

    Emitted emitted;
    StreamSorter sorter;
    QObject::connect(&driver, &Driver::dataReceived, [&](QByteArray bytes) {
        emitted.data.append(bytes);
        // The chunk as the connection sorts it: every byte lands once,
        // messages without bit 7.
        qsizetype total = 0;
        for (const StreamSorter::Run &run : sorter.sort(bytes)) {
            total += run.bytes.size();
            if (run.message)
                for (const char c : run.bytes)
                    if (quint8(c) & 0x80)
                        std::abort();
        }
        if (total != bytes.size())
            std::abort();
    });
    QObject::connect(&driver, &Driver::interruptReceived, [&](uint8_t status) { emitted.interrupts.append(status); });
    QObject::connect(&driver, &Driver::dataRecordReceived, [&](QByteArray bytes) { emitted.records.append(bytes); });

    for (int step = 0; step < 256 && input.remaining_bytes() > 0; ++step) {
        if (input.ConsumeIntegralInRange(0, 15) == 0) {
            QList<QByteArray> script;
            const int reads = input.ConsumeIntegralInRange(0, 160);
            for (int i = 0; i < reads && input.remaining_bytes() > 0; ++i)
                script.append(input.ConsumeBool() ? answer(input) : QByteArray());
            checkInit(driver, card, emitted, script);
            continue;
        }
        const uint8_t status = input.ConsumeIntegral<uint8_t>();
        const QByteArray script = answer(input);
        card.reads.assign({script});
        card.records.assign({script});
        checkDispatch(driver, card, emitted, status, script);
    }
    return 0;
}
