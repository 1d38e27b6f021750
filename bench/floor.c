/* The least a program must do for the job, as the floor the benchmark measures kestrane-optimize
 * against: read the whole file, count the indices the pixels use, pack the used entries at the
 * front of the table in their old order, remap the pixels, write a new file beside the old one
 * and rename it over. With --fsync the new file is flushed before the rename and the directory
 * after it. Only for the benchmark's own images: 40-byte header, 8 bits, uncompressed; no other
 * checks, no refusals.
 *
 *     floor [--fsync] FILE...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int optimize(const char* path, int flush) {
    int in = open(path, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        return 1;
    size_t size = (size_t)st.st_size;
    uint8_t* data = malloc(size);
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(in, data + done, size - done);
        if (got <= 0)
            return 1;
        done += (size_t)got;
    }
    close(in);

    const uint32_t offset = le32(data + 10);
    const int32_t width = (int32_t)le32(data + 18);
    int32_t height = (int32_t)le32(data + 22);
    if (height < 0)
        height = -height;
    uint32_t entries = le32(data + 46);
    if (entries == 0)
        entries = 256;
    const size_t row_size = ((size_t)width + 3) / 4 * 4;
    uint8_t* table = data + 54;

    uint64_t counts[4][256] = {{0}};
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = data + offset + (size_t)y * row_size;
        int32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            ++counts[0][row[x]];
            ++counts[1][row[x + 1]];
            ++counts[2][row[x + 2]];
            ++counts[3][row[x + 3]];
        }
        for (; x < width; ++x)
            ++counts[0][row[x]];
    }
    uint8_t map[256] = {0};
    uint8_t packed[1024] = {0};
    uint32_t used = 0;
    for (uint32_t k = 0; k < entries; ++k) {
        if (counts[0][k] + counts[1][k] + counts[2][k] + counts[3][k] == 0)
            continue;
        memcpy(packed + 4 * used, table + 4 * k, 4);
        map[k] = (uint8_t)used++;
    }
    memcpy(table, packed, 4 * entries);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = data + offset + (size_t)y * row_size;
        for (int32_t x = 0; x < width; ++x)
            row[x] = map[row[x]];
    }

    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.floor-tmp", path);
    int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return 1;
    done = 0;
    while (done < size) {
        ssize_t put = write(out, data + done, size - done);
        if (put <= 0)
            return 1;
        done += (size_t)put;
    }
    if (flush && fsync(out) != 0)
        return 1;
    close(out);
    free(data);
    if (rename(temporary, path) != 0)
        return 1;
    if (flush) {
        char copy[4096];
        snprintf(copy, sizeof copy, "%s", path);
        int directory = open(dirname(copy), O_RDONLY | O_DIRECTORY);
        if (directory < 0 || fsync(directory) != 0)
            return 1;
        close(directory);
    }
    return 0;
}

int main(int argc, char** argv) {
    int flush = 0;
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--fsync") == 0)
            flush = 1;
        else
            failed |= optimize(argv[i], flush);
    }
    return failed;
}
