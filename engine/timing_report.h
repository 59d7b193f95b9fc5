// The timing report at the end of a stage.
#ifndef TORQIX_ENGINE_TIMING_REPORT_H
#define TORQIX_ENGINE_TIMING_REPORT_H

// Prints the stage's elapsed time (and, after a resume, the estimated total)
// from the stage stopwatch's microseconds, the needed classes and the needed
// classes finished before the resume.
void print_stage_time(unsigned long long elapsed_us, int classes_needed, int classes_done_before);

#endif  // TORQIX_ENGINE_TIMING_REPORT_H
