/* Echo firmware: every framelink message that arrives on UART0 goes back
 * unchanged, its frames back to back.
 *
 * At boot it prints a banner on the same UART, as most boards print a boot
 * log on the line that carries their frames: a Link(console=True) keeps it
 * apart from the messages.
 *
 * UART0's receive interrupt feeds the receiver byte by byte.  Once a
 * message is complete the receiver takes no more bytes: the handler masks
 * the receive interrupt and leaves the rest in the UART's FIFO, the main
 * loop sends the message back, hands the buffer back and unmasks.  Bytes
 * wait in the FIFO meanwhile (QEMU's UART holds its input back while the
 * FIFO is full, so none is lost there; on a real line that is the sender's
 * pacing or flow control). */
#include <stdint.h>

#include "framelink_board.h"

#define REG(addr) (*(volatile uint32_t *)(addr))

#define SYSCTL_RCGC1 REG(0x400FE104u)
#define SYSCTL_RCGC2 REG(0x400FE108u)

#define UART0 0x4000C000u
#define UART_DR REG(UART0 + 0x000u)
#define UART_FR REG(UART0 + 0x018u)
#define UART_IBRD REG(UART0 + 0x024u)
#define UART_FBRD REG(UART0 + 0x028u)
#define UART_LCRH REG(UART0 + 0x02Cu)
#define UART_CTL REG(UART0 + 0x030u)
#define UART_IM REG(UART0 + 0x038u)

#define FR_RXFE (1u << 4)
#define FR_TXFF (1u << 5)
#define LCRH_FEN (1u << 4)
#define LCRH_WLEN8 (3u << 5)
#define CTL_UARTEN (1u << 0)
#define CTL_TXE (1u << 8)
#define CTL_RXE (1u << 9)
#define IM_RX (1u << 4)
#define IM_RT (1u << 6)

#define NVIC_ISER0 REG(0xE000E100u)
#define UART0_IRQ 5

/* The longest message a Link sends by default, and its message CRC. */
static uint8_t message[8192 + 4];
static struct flb_rx rx;

static void irq_off(void) { __asm__ volatile("cpsid i" ::: "memory"); }
static void irq_on(void) { __asm__ volatile("cpsie i" ::: "memory"); }

void uart0_handler(void)
{
    size_t len;
    while (!(UART_FR & FR_RXFE)) {
        uint8_t b;
        if (flb_rx_message(&rx, &len) != NULL)
            break;
        b = (uint8_t)UART_DR;
        flb_rx_feed(&rx, &b, 1);
    }
    if (flb_rx_message(&rx, &len) != NULL)
        UART_IM &= ~(IM_RX | IM_RT); /* the rest waits in the FIFO */
}

static int uart_put(void *ctx, const uint8_t *bytes, size_t n)
{
    size_t i;
    (void)ctx;
    for (i = 0; i < n; ++i) {
        while (UART_FR & FR_TXFF)
            ;
        UART_DR = bytes[i];
    }
    return 0;
}

static void uart_init(void)
{
    SYSCTL_RCGC1 |= 1u;  /* UART0's clock */
    SYSCTL_RCGC2 |= 1u;  /* GPIO A's, for its pins */
    UART_CTL = 0;
    UART_IBRD = 27;      /* 115200 bits/s from 50 MHz */
    UART_FBRD = 8;
    UART_LCRH = LCRH_WLEN8 | LCRH_FEN;
    UART_IM = IM_RX | IM_RT;
    UART_CTL = CTL_UARTEN | CTL_TXE | CTL_RXE;
    NVIC_ISER0 = 1u << UART0_IRQ;
}

/* Text outside frames: the host's receiver discards it, a console shows it. */
static const char banner[] = "\r\nframelink echo firmware, lm3s6965evb, 115200 8N1\r\n"
                             "echo: ready, messages up to 8192 bytes\r\n";

int main(void)
{
    flb_rx_init(&rx, message, sizeof message, 0);
    uart_init();
    uart_put(NULL, (const uint8_t *)banner, sizeof banner - 1);
    for (;;) {
        const uint8_t *m;
        size_t len = 0;
        irq_off();
        m = flb_rx_message(&rx, &len);
        if (m == NULL) {
            __asm__ volatile("wfi"); /* wakes on a pending interrupt, masked or not */
            irq_on();
            continue;
        }
        irq_on();
        flb_send(m, len, 0, uart_put, NULL);
        irq_off();
        flb_rx_release(&rx);
        UART_IM |= IM_RX | IM_RT;
        irq_on();
    }
}
