@ A tiny handheld program, loaded and started at 0x02000000: it switches the display to
@ mode 3 (240 x 160, 15-bit colour) and paints colour stripes, then waits for ever.
        .arm
        .section .text
        .global _start
_start:
        mov     r0, #0x04000000         @ display control register
        ldr     r1, =0x0403             @ mode 3, background 2 on
        strh    r1, [r0]

        mov     r2, #0x06000000         @ video RAM, one halfword per pixel
        mov     r3, #0                  @ row
row:
        mov     r4, #0                  @ column
column:
        and     r5, r4, #0x1F           @ red rises along the row
        and     r6, r3, #0x1F           @ green rises down the screen
        orr     r5, r5, r6, lsl #5
        add     r6, r4, r3
        and     r6, r6, #0x1F           @ blue along the diagonals
        orr     r5, r5, r6, lsl #10
        strh    r5, [r2], #2
        add     r4, r4, #1
        cmp     r4, #240
        blt     column
        add     r3, r3, #1
        cmp     r3, #160
        blt     row

forever:
        b       forever
        .pool
