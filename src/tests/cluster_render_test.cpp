// A render split over a Slurm cluster by the launcher in scripts/: its refusals before anything is
// submitted, what it hands sbatch, and on a real private cluster started here, parts rendered as a
// job array (one task killed and requeued, one run again after it had finished) joined by a dependent
// job into exactly the whole render.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "private_cluster.h"
#include "song_fixture.h"
#include "video_probe.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::file_bytes;
using ostrel::testing::PrivateCluster;
using ostrel::testing::ProgramOutcome;
using ostrel::testing::run_to_end;

constexpr int kRate = 48000;
// Small and few lines (the machine renders on a software GPU), and lossless, so that a frame of a part
// and the same frame of the whole decode to the same pixels.
const std::vector<std::string> kView{"--size", "64x40", "--fps", "10", "--virels", "256", "--codec", "ffv1"};

class Cluster : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virels-cluster-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string song(const std::string& name, double seconds) {
        EXPECT_TRUE(ostrel::testing::write_wav(
            path(name), kRate, 2, ostrel::testing::click_track(seconds, kRate, {0.5, 1.63, 2.41, 3.27, 5.1, 7.7, 11.2})));
        return path(name);
    }

    // The launcher, as a user runs it.
    ProgramOutcome launch(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/bin/bash", VIRELS_LAUNCHER});
        return run_to_end(std::move(args), dir_);
    }

    fs::path dir_;
};

// Stands in for sbatch where no cluster runs: it keeps each call's arguments, one per line, and
// answers with a job id as `sbatch --parsable` does.
void fake_sbatch(const fs::path& bin) {
    fs::create_directories(bin);
    const fs::path script = bin / "sbatch";
    std::ofstream(script) << "#!/bin/sh\n"
                             "n=$(ls \"$(dirname \"$0\")\"/call-* 2>/dev/null | wc -l)\n"
                             "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/call-$((n + 1))\"\n"
                             "echo $((41 + n))\n";
    fs::permissions(script, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every refusal comes before anything is submitted, in one line; and what is submitted carries the
// user's options unchanged to every part, with the parts' resources kept off the join.
TEST_F(Cluster, LauncherRefusesBeforeSubmittingAndPassesOptionsThrough) {
    const std::string click = song("click song.wav", 9.6);
    const fs::path bin = dir_ / "bin";
    fake_sbatch(bin);
    ostrel::testing::EnvironmentGuard environment;
    environment.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    const std::string work = path("work");
    const std::string video = path("video.mkv");
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> all{click, video, "--parts", "3", "--work", work, "--program", VIRELS_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    std::vector<std::string> view{"--"};
    view.insert(view.end(), kView.begin(), kView.end());
    auto viewed = [&](std::vector<std::string> args) {
        args.insert(args.end(), view.begin(), view.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string prefix = "render-on-slurm: ";
    const std::vector<Case> cases{
        {viewed({path("missing.wav"), video, "--parts", "3", "--work", work, "--program", VIRELS_BINARY}),
         prefix + path("missing.wav") + ": not a file that can be read"},
        {viewed({click, video, "--parts", "3", "--work", click + "/work", "--program", VIRELS_BINARY}),
         prefix + click + "/work: the work folder cannot be made"},
        {viewed({click, video, "--parts", "0", "--work", work}),
         prefix + "--parts 0: a whole number of parts from 1 to the number of frames"},
        {viewed({click, video, "--parts", "1.5", "--work", work}),
         prefix + "--parts 1.5: a whole number of parts from 1 to the number of frames"},
        {viewed({click, video, "--work", work}), prefix + "no --parts N: how many parts to split the render into"},
        {viewed({click, video, "--parts", "2"}),
         prefix + "no --work FOLDER: a folder on the cluster's shared file system for the parts"},
        // More parts than the song has stretches between join points: the program's own count.
        {viewed({click, video, "--parts", "7", "--work", work, "--program", VIRELS_BINARY}),
         "[ostrel-native] " + click + ": --part 7/7: the song has 6 stretches of 16 frames between the points where "
                                      "parts join, so at most 6 parts"},
        {viewed({click, path("frames/"), "--parts", "2", "--work", work}),
         prefix + path("frames/") + ": parts join into a video file (.mp4, .mkv, .webm); a folder of frames is "
                                    "rendered with --part K/N on each machine"},
        {viewed(with({"--time", "1:00:00"})), prefix + "1:00:00: Slurm options are one word each (--time=4:00:00); "
                                                        "the program's options go after --"},
        {viewed(with({"--array=1-9"})), prefix + "--array=1-9: the launcher sets this itself"},
        {with({"--", "--part", "1/2"}), prefix + "--part: the launcher gives each part its own; leave it out"},
        // The program's options are checked by the program, before anything is submitted.
        {with({"--", "--size", "64x40", "--codec", "h266"}), "[ostrel-native] --codec h266: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
        const ProgramOutcome o = launch(c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        const auto said = lines_of(o.err);
        ASSERT_EQ(said.size(), 1u) << o.err;
        EXPECT_EQ(said[0].substr(0, c.line.size()), c.line);
        EXPECT_FALSE(fs::exists(bin / "call-1")) << "sbatch was called";
        EXPECT_EQ(o.out, "");
    }
    fs::remove_all(bin);
    fake_sbatch(bin);

    // Without sbatch at all: said first, whatever else is wrong.
    {
        ostrel::testing::EnvironmentGuard no_slurm;
        no_slurm.set("PATH", "/nonexistent");
        const ProgramOutcome o = run_to_end({"/bin/bash", VIRELS_LAUNCHER, click, video}, dir_);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, prefix + "sbatch is not on PATH: run this on a machine that submits to a Slurm cluster\n");
    }

    // Accepted: two submissions, the user's Slurm options to the parts, the placement ones alone to the
    // join, and the program's options (a song name with a space in it too) unchanged to both.
    const ProgramOutcome o = launch(with({"--partition=gpu", "--gres=gpu:1", "--mem=8G", "--hold", "--", "--size", "64x40",
                                          "--fps", "10", "--virels", "256", "--codec", "ffv1", "--page", "twist"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "render-on-slurm: parts: job 41 (tasks 1-3); join into " + video +
                         ": job 42, once every part succeeded\nrender-on-slurm: logs in " + work +
                         "; progress: squeue --jobs=41,42\n");
    const auto parts = lines_of(file_bytes(bin / "call-1"));
    const auto join = lines_of(file_bytes(bin / "call-2"));
    const std::vector<std::string> task_args{"part", work, VIRELS_BINARY, click, video, "3", "--size", "64x40", "--fps",
                                             "10", "--virels", "256", "--codec", "ffv1", "--page", "twist"};
    auto has = [](const std::vector<std::string>& words, const std::string& word) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    ASSERT_GT(parts.size(), task_args.size());
    EXPECT_TRUE(std::equal(task_args.begin(), task_args.end(), parts.end() - static_cast<long>(task_args.size())));
    for (const char* word : {"--array=1-3", "--requeue", "--partition=gpu", "--gres=gpu:1", "--mem=8G", "--hold"}) {
        EXPECT_TRUE(has(parts, word)) << word;
    }
    ASSERT_GT(join.size(), task_args.size());
    auto join_args = task_args;
    join_args[0] = "join";
    EXPECT_TRUE(std::equal(join_args.begin(), join_args.end(), join.end() - static_cast<long>(join_args.size())));
    for (const char* word : {"--dependency=afterok:41", "--kill-on-invalid-dep=yes", "--partition=gpu", "--hold"}) {
        EXPECT_TRUE(has(join, word)) << word;
    }
    EXPECT_FALSE(has(join, "--gres=gpu:1"));
    EXPECT_FALSE(has(join, "--mem=8G"));
}

// The log of a task or of the join: every attempt's lines, appended.
std::string log_of(const std::string& work, const std::string& name) { return file_bytes(fs::path(work) / name); }

// On a real cluster: three parts as an array job, the second killed mid-render by a requeue and run
// again, the first run again after it had finished (and not rendered twice), then the join; the video
// is the whole render's, frame for frame and sample for sample, and the parts are gone.
TEST_F(Cluster, PartsRunAsAnArrayAndJoinIntoTheWhole) {
    PrivateCluster cluster(dir_ / "cluster");
    const std::string why = cluster.start();
    ASSERT_EQ(why, "") << "a private Slurm cluster cannot run here: " << why;

    // 30 s at 10 fps: 300 frames, about 100 a part (19 stretches of 16 shared 6, 6, 7), long enough a render that the requeue lands in it.
    const std::string click = song("click.wav", 30.0);
    const std::string work = path("shared/work");
    const std::string video = path("video.mkv");
    std::vector<std::string> args{click, video, "--parts", "3", "--work", work, "--program", VIRELS_BINARY,
                                  // Held, so that the test decides when the parts and the join run.
                                  "--hold", "--"};
    args.insert(args.end(), kView.begin(), kView.end());
    const ProgramOutcome launched = launch(args);
    ASSERT_EQ(launched.status, 0) << launched.err;
    std::smatch ids;
    ASSERT_TRUE(std::regex_search(launched.out, ids, std::regex(R"(parts: job (\d+) .* job (\d+), once)"))) << launched.out;
    const std::string array = ids[1].str();
    const std::string join = ids[2].str();
    EXPECT_NE(launched.out.find("progress: squeue --jobs=" + array + "," + join), std::string::npos);
    auto control = [&](std::vector<std::string> words) {
        const ProgramOutcome o = cluster.command(std::move(words));
        EXPECT_EQ(o.status, 0) << o.err;
    };
    // A requeued task waits a while before it may start again: the test does not.
    auto run_again = [&](const std::string& task) {
        control({"scontrol", "requeue", task});
        ASSERT_TRUE(cluster.wait_for(task, "PENDING")) << cluster.state(task);
        control({"scontrol", "update", "JobId=" + task, "StartTime=now"});
    };

    control({"scontrol", "release", array});
    const std::string second = "video.part-2-of-3.log";
    ASSERT_TRUE(ostrel::testing::wait_until([&] { return log_of(work, second).find("[ostrel-native] render 64x40") != std::string::npos; },
                                            std::chrono::seconds(300)))
        << log_of(work, second);
    run_again(array + "_2");
    ASSERT_TRUE(cluster.wait_for(array, "COMPLETED")) << cluster.state(array);
    EXPECT_EQ(cluster.state(array), "COMPLETED COMPLETED COMPLETED");
    const std::string first = "video.part-1-of-3.log";
    run_again(array + "_1");
    ASSERT_TRUE(cluster.wait_for(array + "_1", "COMPLETED")) << cluster.state(array + "_1");
    EXPECT_EQ(cluster.state(join), "PENDING");
    EXPECT_FALSE(fs::exists(video));
    control({"scontrol", "release", join});
    ASSERT_TRUE(cluster.wait_for(join, "COMPLETED FAILED CANCELLED")) << cluster.state(join);
    EXPECT_EQ(cluster.state(join), "COMPLETED") << log_of(work, "video.join.log");

    // The requeue either cut the second part short (its render stopped by the signal, then done again)
    // or came just after it finished (then found complete).
    const std::string second_log = log_of(work, second);
    if (second_log.find("DUE TO JOB REQUEUE") != std::string::npos) {
        EXPECT_NE(second_log.find("virels-render: part 2/3 into " + work + "/video.part-2-of-3.mkv on "), std::string::npos);
        EXPECT_NE(second_log.find(", attempt 2\n"), std::string::npos) << second_log;
        EXPECT_NE(second_log.find("[render] " + work + "/video.part-2-of-3.mkv: 96 frames"), std::string::npos) << second_log;
    } else {
        EXPECT_NE(second_log.find("part 2/3 is already complete"), std::string::npos) << second_log;
    }
    const std::string first_log = log_of(work, first);
    EXPECT_NE(first_log.find("virels-render: part 1/3 is already complete in " + work + "/video.part-1-of-3.mkv; not "
                             "rendered again\n"),
              std::string::npos)
        << first_log;
    EXPECT_NE(first_log.find("[render]"), std::string::npos) << first_log;
    EXPECT_EQ(first_log.find("[render]"), first_log.rfind("[render]")) << "part 1 rendered twice:\n" << first_log;

    // Only the logs stay in the work folder: the parts, their records and any temporaries are gone.
    for (const auto& entry : fs::directory_iterator(work)) {
        EXPECT_EQ(entry.path().extension(), ".log") << entry.path();
    }

    // The whole, rendered on this machine alone.
    std::vector<std::string> whole{VIRELS_BINARY, "--render", click, "--output", path("whole.mkv")};
    whole.insert(whole.end(), kView.begin(), kView.end());
    const ProgramOutcome rendered = run_to_end(whole, dir_);
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const auto joined = ostrel::testing::probe_video(video);
    const auto one = ostrel::testing::probe_video(path("whole.mkv"));
    ASSERT_EQ(joined.error, "");
    ASSERT_EQ(one.error, "");
    EXPECT_EQ(joined.video_codec, "ffv1");
    ASSERT_EQ(one.luma.size(), 300u);
    ASSERT_EQ(joined.luma.size(), one.luma.size());
    for (size_t k = 0; k < one.luma.size(); ++k) {
        EXPECT_TRUE(joined.luma[k] == one.luma[k]) << "frame " << k << " is not the whole render's";
        EXPECT_NEAR(joined.frame_times[k], one.frame_times[k], 1e-6) << "frame " << k;
    }
    EXPECT_EQ(joined.audio_samples, one.audio_samples);
    EXPECT_TRUE(joined.sound == one.sound) << "the joined video's sound is not the whole render's";
}

}  // namespace
