/*
 * Hands the process to the product's run, which normally ends it.
 */
#include "app/run.hpp"

int main() {
    companion::app::run();
    return 0;
}
