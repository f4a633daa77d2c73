#include "vision/TfliteModel.h"

#include "TestModelBuilder.h"
#include "vision/SequenceRequestHandler.h"
#include "vision/TfliteImporter.h"
#include "vision/XnnpackNetwork.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace orvello::vision {
namespace {

using testing::TestModelBuilder;
namespace opt = testing::options;
namespace opt_type = testing::options_type;

// The build has to define this macro as the directory of the installed models.
const std::filesystem::path kModelDirectory = ORVELLO_TEST_MODEL_DIR;

// A small model touching most of the structure: constants, float16 weights,
// options tables, a custom operator with options, several outputs.
std::vector<std::uint8_t> smallModel()
{
    TestModelBuilder b;
    const int input = b.activation({1, 8, 8, 3}, "input");
    // 4 * 3 * 3 * 3 = 108 values. 0.125 is a power of two, so float16 holds it exactly.
    const int half = b.constantHalves({4, 3, 3, 3}, std::vector<float>(108, 0.125f));
    const int filter = b.activation({4, 3, 3, 3});
    // The convolution takes its filter from this operator's output, so the importer has to see
    // through it to the constant.
    b.addOperator(tflite_op::kDequantize, {half}, {filter});
    const int conv = b.activation({1, 4, 4, 4});
    b.addOperator(tflite_op::kConv2D,
                  {input, filter, b.constantFloats({4}, {0.1f, 0.2f, 0.3f, 0.4f})}, {conv},
                  opt_type::kConv2D, opt::convolution(opt::kSame, 2, 2, 1));
    const int up = b.activation({1, 8, 8, 2});
    const std::int32_t params[] = {1, 2, 2};
    // The custom options are the three integers byte for byte in host order, 12 bytes in all.
    std::vector<std::uint8_t> raw(sizeof params);
    std::memcpy(raw.data(), params, sizeof params);
    // The filter's 2 x 2 x 2 x 4 = 32 values take 4 channels to 2, while the declared output
    // doubles each side from 4 to 8.
    b.addOperator(tflite_op::kCustom,
                  {conv, b.constantFloats({2, 2, 2, 4}, std::vector<float>(32, 0.5f)),
                   b.constantFloats({2}, {0, 1})},
                  {up}, 0, nullptr, "Convolution2DTransposeBias", raw);
    // 8 * 8 * 2 = 128 values.
    const int flat = b.activation({1, 128});
    b.addOperator(tflite_op::kReshape, {up}, {flat}, opt_type::kReshape, opt::reshape({1, 128}));
    return b.build({input}, {conv, flat});
}

// What each importer made of a model: imported, or why not.
struct Outcome {
    bool isParsed = false;
    bool isImported = false; // by the OpenCV importer
    bool isBuiltOnXnnpack = false;
    std::string error; // the parser's or the OpenCV importer's
    std::string xnnpackError;
};

Outcome parseAndImport(std::vector<std::uint8_t> bytes)
{
    Outcome outcome;
    auto model = TfliteModel::parse(std::move(bytes), outcome.error);
    outcome.isParsed = model.has_value();
    if (model) {
        const Result<TfliteNetwork> network = TfliteImporter::import(*model);
        outcome.isImported = network.ok();
        if (!network) {
            outcome.error = network.error().message;
        }
        const auto xnnpack = XnnpackNetwork::build(*model);
        outcome.isBuiltOnXnnpack = xnnpack.ok();
        if (!xnnpack) {
            outcome.xnnpackError = xnnpack.error().message;
        }
    }
    return outcome;
}

// A file that cannot be opened gives an empty vector, not an error; the detector test uses that to
// decide whether to skip.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>());
}

TEST(TfliteModelTest, ReadsTheStructureOfAModel)
{
    std::string error;
    const auto model = TfliteModel::parse(smallModel(), error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->inputs().size(), 1u);
    EXPECT_EQ(model->outputs().size(), 2u);
    // The indices below follow the order of addOperator calls in smallModel(): dequantize,
    // convolution, custom, reshape. The check is fatal because they reach up to 3.
    ASSERT_EQ(model->operators().size(), 4u);
    EXPECT_EQ(model->operators()[1].builtinCode, tflite_op::kConv2D);
    EXPECT_EQ(model->operators()[1].options.strideWidth, 2);
    EXPECT_EQ(model->operators()[1].options.fusedActivation, 1);
    EXPECT_EQ(model->operators()[2].customCode, "Convolution2DTransposeBias");
    EXPECT_EQ(model->operators()[2].customOptions.size(), 12u);
    EXPECT_EQ(model->operators()[3].options.newShape, (std::vector<int>{1, 128}));
    EXPECT_EQ(model->tensors()[std::size_t(model->inputs()[0])].name, "input");
    // Tensor 1 is the float16 filter, second to be added: 108 values of 2 bytes each. An
    // activation has no stored data.
    EXPECT_EQ(model->tensorData(1).size(), 108u * 2);
    EXPECT_TRUE(model->tensorData(model->inputs()[0]).empty());
    const Result<TfliteNetwork> network = TfliteImporter::import(*model);
    // error() is called for a failed result alone, hence the condition in the message.
    EXPECT_TRUE(network) << (network ? "" : network.error().message);
}

TEST(TfliteModelTest, RefusesHostileHeaders)
{
    const std::vector<std::uint8_t> good = smallModel();
    struct HostileCase {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // Copies the value in host order, which matches the file's little-endian fields on a
    // little-endian machine. memcpy also avoids any demand on alignment.
    auto putU32 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
        std::memcpy(bytes.data() + at, &value, 4);
    };
    const std::vector<HostileCase> cases = {
        {"empty file",
         [](auto& bytes) {
             bytes.clear();
         }},
        {"shorter than a header",
         [](auto& bytes) {
             // A header takes 8 bytes: the root offset in bytes 0 to 3 and the identifier in bytes
             // 4 to 7.
             bytes.resize(6);
         }},
        {"wrong identifier",
         [](auto& bytes) {
             bytes[7] = '4';
         }},
        {"root offset beyond the end",
         [&](auto& bytes) {
             putU32(bytes, 0, 0xfffffff0u);
         }},
        {"root offset into the header",
         [&](auto& bytes) {
             // Offset 2 lies inside those 8 bytes, so the root table would overlap the header.
             putU32(bytes, 0, 2);
         }},
        {"vtable before the start",
         [&](auto& bytes) {
             std::uint32_t root;
             std::memcpy(&root, bytes.data(), 4);
             // A table starts with a signed offset that is subtracted from the table's own
             // position to find its vtable. A large positive value therefore points before the
             // start of the file.
             putU32(bytes, root, 0x7fffffffu);
         }},
        {"vtable after the end",
         [&](auto& bytes) {
             std::uint32_t root;
             std::memcpy(&root, bytes.data(), 4);
             // Read as signed, this is -2^31; subtracting it moves the vtable about 2 GiB past the
             // table.
             putU32(bytes, root, 0x80000000u);
         }},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = good;
        c.damage(bytes);
        const Outcome outcome = parseAndImport(bytes);
        // These must fail in the parser itself; a refusal by the importer would be too late.
        EXPECT_FALSE(outcome.isParsed);
        EXPECT_FALSE(outcome.error.empty());
    }
}

// Every prefix of a model is refused: with objects written after the
// objects that refer to them, any cut loses something that is referred to.
TEST(TfliteModelTest, RefusesEveryTruncation)
{
    const std::vector<std::uint8_t> good = smallModel();
    // Starts with the empty prefix and stops one byte short of the whole model, which is valid.
    for (std::size_t length = 0; length < good.size(); ++length) {
        const Outcome outcome = parseAndImport(
            std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(length)));
        ASSERT_FALSE(outcome.isParsed)
            << "prefix of " << length << " of " << good.size() << " bytes";
    }
}

// Random damage: whatever the bytes, reading and importing either fails
// with a reason or yields a network that ran its dry run. (The sanitizer
// builds turn any out-of-bounds access into a failure.)
TEST(TfliteModelTest, SurvivesCorruptedBytes)
{
    const std::vector<std::uint8_t> good = smallModel();
    std::mt19937 random(1234);
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = good;
        // One to six changes. They may hit the same byte twice or write the value already there,
        // so a round can leave the model intact.
        const int changes = 1 + int(random() % 6);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = random() % bytes.size();
            // Small values and extreme ones are the interesting ones.
            static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x02, 0x04,
                                                       0x7f, 0x80, 0xfe, 0xff};
            bytes[at] = (random() % 2) ? kValues[random() % 8] : std::uint8_t(random());
        }
        const Outcome outcome = parseAndImport(std::move(bytes));
        // Covers refusal by either stage. A successful import is accepted too, since damage to a
        // weight still leaves a valid model.
        if (!outcome.isImported) {
            ++refused;
            EXPECT_FALSE(outcome.error.empty());
        }
    }
    // Guards against a loop whose damage has no effect, where the check above would never run.
    EXPECT_GT(refused, 0);
}

TEST(TfliteModelTest, SurvivesDamageToTheRealDetector)
{
    const auto path = kModelDirectory / SequenceRequestHandler::kFaceDetectionModel;
    const std::vector<std::uint8_t> good = readFile(path);
    if (good.empty()) {
        GTEST_SKIP() << path
                     << " is not installed (scripts/setup installs it from the npm registry)";
    }
    const Outcome intact = parseAndImport(good);
    ASSERT_TRUE(intact.isImported) << intact.error;
    ASSERT_TRUE(intact.isBuiltOnXnnpack) << intact.xnnpackError;
    std::mt19937 random(99);
    for (int round = 0; round < 60; ++round) {
        const std::size_t length = random() % good.size();
        EXPECT_FALSE(parseAndImport(std::vector<std::uint8_t>(
                                        good.begin(), good.begin() + std::ptrdiff_t(length)))
                         .isImported)
            << "truncated to " << length;
    }
    // Damage confined to the structure (the weights are a plain byte
    // payload that any value fits): the first and last 16 KiB hold the
    // tables.
    for (int round = 0; round < 150; ++round) {
        std::vector<std::uint8_t> bytes = good;
        for (int i = 0; i < 4; ++i) {
            const std::size_t span = 16384;
            const std::size_t at =
                (random() % 2) ? random() % span : bytes.size() - 1 - random() % span;
            bytes[at] = std::uint8_t(random());
        }
        const Outcome outcome = parseAndImport(std::move(bytes));
        if (!outcome.isImported) {
            EXPECT_FALSE(outcome.error.empty());
        }
        if (outcome.isParsed && !outcome.isBuiltOnXnnpack) {
            EXPECT_FALSE(outcome.xnnpackError.empty());
        }
    }
}

} // namespace
} // namespace orvello::vision
