#include "SceneClock.h"

#include "DemoScene.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvello::demo {
namespace {

class SceneClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = std::filesystem::temp_directory_path() /
                     ("orvello-scene-clock-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path writeText(const std::string& text)
    {
        const auto path = directory_ / "scene";
        std::ofstream(path) << text;
        return path;
    }

    std::filesystem::path directory_;
};

TEST_F(SceneClockTest, WhatTheCameraWritesTheSheetReads)
{
    const SceneClock written{
        123'456'789'012'345ULL, 25, 640, 360, {"/some where/astronaut.png", 90, 0, 290}};
    std::string error;
    const auto path = directory_ / "scene";
    ASSERT_TRUE(written.write(path, &error)) << error;
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto read = SceneClock::read(path, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->startNanoseconds, written.startNanoseconds);
    EXPECT_EQ(read->framesPerSecond, 25);
    EXPECT_EQ(read->width, 640);
    EXPECT_EQ(read->height, 360);
    EXPECT_EQ(read->portrait.path, written.portrait.path);
    EXPECT_EQ(read->portrait.x, 90);
    EXPECT_EQ(read->portrait.side, 290);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));
}

TEST_F(SceneClockTest, AnythingElseIsRefusedWithTheReason)
{
    const std::string portrait = "portrait 0 0 0 /p.png\n";
    const std::pair<const char*, std::string> cases[] = {
        {"another file", "hello\nstart 1\n" + portrait},
        {"no start", "orvello-demo-scene 1\nfps 30\n" + portrait},
        {"no portrait", "orvello-demo-scene 1\nstart 5\n"},
        {"a start that is not a number", "orvello-demo-scene 1\nstart -5\n" + portrait},
        {"a rate out of range", "orvello-demo-scene 1\nstart 5\nfps 0\n" + portrait},
        {"a size out of range", "orvello-demo-scene 1\nstart 5\nsize 8x8\n" + portrait},
        {"a size that is not one", "orvello-demo-scene 1\nstart 5\nsize 640\n" + portrait},
        {"a portrait without a path", "orvello-demo-scene 1\nstart 5\nportrait 0 0 0\n"},
        {"far too long", "orvello-demo-scene 1\nstart 5\n" + portrait + std::string(10000, '#')},
    };
    for (const auto& [name, text] : cases) {
        std::string error;
        EXPECT_FALSE(SceneClock::read(writeText(text), &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    // Another user could have written one that others may change.
    const auto shared = writeText("orvello-demo-scene 1\nstart 5\n" + portrait);
    std::filesystem::permissions(shared, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    std::string error;
    EXPECT_FALSE(SceneClock::read(shared, &error));
    EXPECT_NE(error.find("owner or mode"), std::string::npos) << error;
    std::filesystem::permissions(shared, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    EXPECT_TRUE(SceneClock::read(shared, &error)) << error;

    EXPECT_FALSE(SceneClock::read(directory_ / "missing", &error));
    EXPECT_NE(error.find("no scene clock"), std::string::npos) << error;
}

TEST(DemoSceneClock, TheFrameShownFollowsTheClock)
{
    const DemoScene scene(30, 16.0 / 9.0);
    EXPECT_EQ(scene.frameAt(0), 0u);
    EXPECT_EQ(scene.frameAt(33'333'332), 0u);
    EXPECT_EQ(scene.frameAt(33'333'334), 1u);
    EXPECT_EQ(scene.frameAt(6'000'000'000ULL), 180u);
    EXPECT_DOUBLE_EQ(scene.secondsOf(180), 6.0);
    EXPECT_DOUBLE_EQ(scene.secondsOf(scene.frameAt(30'000'000'000ULL)), 6.0);
    // A year of uptime and more: no overflow.
    const std::uint64_t late = 40'000'000ULL * 1'000'000'000ULL;
    EXPECT_EQ(scene.frameAt(late), 40'000'000ULL * 30);
    EXPECT_STREQ(DemoScene::movementAt(12.0), "nobody");
    EXPECT_STREQ(DemoScene::movementAt(24.0 + 7.0), "jumped left, jitter");
}

} // namespace
} // namespace orvello::demo
