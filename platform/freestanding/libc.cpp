// The byte and string functions the compiler and the core call, in the DOS
// and the UEFI programs alike. Built with -fno-builtin
// -fno-tree-loop-distribute-patterns, or the compiler would turn these loops
// back into calls to themselves.
#include <cstddef>
#include <cstdint>

extern "C" {

// The string instructions do the bulk of it (on DOS ES = DS at all times).
void* memcpy(void* pDest, const void* pSrc, size_t n)
{
    void* pDi = pDest;
    asm volatile("rep movsb" : "+D"(pDi), "+S"(pSrc), "+c"(n) : : "memory");
    return pDest;
}

void* memmove(void* pDest, const void* pSrc, size_t n)
{
    uint8_t* pb = static_cast<uint8_t*>(pDest);
    const uint8_t* pbSrc = static_cast<const uint8_t*>(pSrc);
    if (pb < pbSrc) {
        while (n--) *pb++ = *pbSrc++;
    } else {
        while (n--) pb[n] = pbSrc[n];
    }
    return pDest;
}

void* memset(void* pDest, int iValue, size_t n)
{
    void* pDi = pDest;
    asm volatile("rep stosb" : "+D"(pDi), "+c"(n) : "a"(iValue) : "memory");
    return pDest;
}

int memcmp(const void* pA, const void* pB, size_t n)
{
    const uint8_t* pbA = static_cast<const uint8_t*>(pA);
    const uint8_t* pbB = static_cast<const uint8_t*>(pB);
    for (; n--; pbA++, pbB++) {
        if (*pbA != *pbB) return *pbA < *pbB ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char* sz)
{
    size_t n = 0;
    while (sz[n] != 0) n++;
    return n;
}

int strcmp(const char* szA, const char* szB)
{
    while (*szA != 0 && *szA == *szB) {
        szA++;
        szB++;
    }
    return static_cast<uint8_t>(*szA) - static_cast<uint8_t>(*szB);
}

}  // extern "C"
