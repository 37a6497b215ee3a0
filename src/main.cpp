/*
 * Describes the piece from the command line, then hands its factory to the runner.
 */
#include "entry.h"
#include "piece.h"
#include "runner.h"

int main(int argc, char** argv) {
    auto args = ostrel::args_from_main(argc, argv);
    auto description = virels::describe_piece(args);
    return ostrel::run(std::move(description), args, virels::create_piece);
}
