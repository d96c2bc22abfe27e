#include "drivers/owen/OwenHelper.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"

namespace orvik {

namespace {
constexpr std::uint16_t OwenPolynomial = 0x8F57;
constexpr std::uint8_t TetradBase = 'G';
constexpr std::uint8_t StartMarker = '#';
constexpr std::uint8_t EndMarker = 13;

// Made by the compiler: nothing depends on the order units start in.
constexpr std::array<std::uint16_t, 256> MakeCRCTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = 0;
        std::uint16_t a = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            if (((a ^ (crc >> 8)) & 0x80) != 0)
                crc = static_cast<std::uint16_t>((crc << 1) ^ OwenPolynomial);
            else
                crc = static_cast<std::uint16_t>(crc << 1);
            a = static_cast<std::uint16_t>(a << 1);
        }
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> CRCTable = MakeCRCTable();

std::uint64_t BigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = value << 8 | b;
    return value;
}

const struct {
    std::uint8_t Code;
    const char* Text;
} NetErrors[] = {
    {0x00, "Безошибочный прием кадра"},
    {0x02, "Задано положение точки, превышающее 3"},
    {0x03, "Попытка модификации ROM-параметра"},
    {0x04, "Не целое число при записи индекса строки или времени"},
    {0x05, "Неверно задано положение точки (прификсированной точке)"},
    {0x06, "Значение мантиссы превышает ограничения дескриптора"},
    {0x07,
     "Несанкционированная попытка редактирования Атрибутов (попытка изменить атрибут пользователем, когда он "
     "не является хозяином параметра)."},
    {0x08, "У запрошенного параметра отсутствуют признаки"},
    {0x21, "Аппаратная ошибка кадрирования"},
    {0x22, "Ошибка в 8-ом бите посылки"},
    {0x23, "Ошибка в 9-ом бите посылки"},
    {0x24, "Ошибка приема стоп-байта (стоп пришел не вовремя)"},
    {0x25, "Ошибка переполнения буфера"},
    {0x26, "Принят недопустимый символ"},
    {0x27, "Неверная контрольная сумма кадра"},
    {0x28, "Не найден дескриптор"},
    {0x29, "Не найдена сетевая функция, хотя дескриптор найден!!!"},
    {0x30, "Мантисса двоично-десятичного параметра содержит ошибку"},
    {0x31, "Размер поля данных не соответствует ожидаемому"},
    {0x32, "Значение бита запроса не соответствует ожидаемому"},
    {0x33, "Редактирование параметра запрещено индивидуальным атрибутом"},
    {0x34, "Недопустимо большой линейный индекс"},
    {0x35, "Индекс параметра превышает ограничитель индекса"},
    {0x36, "Индекс параметра превышает ограничитель индекса"},
    {0x37, "Данный код не используется"},
    {0x50, "Переполнение буфера моста или ретранслятора"},
    {0x51,
     "Превышение тайм-аута ответа, потеря пакета в дочерней сети (сети, в которую ретранслируется пакет)"},
    {0x52,
     "Запрошенная дочерняя подсеть не доступна (в случае ретрансляции в одну из нескольких дочерних "
     "подсетей)"},
    {0x53, "Ответ из дочерней сети не может быть ретранслирован в материнскую сеть."},
};
}  // namespace

std::size_t TOwenHelper::FrameToAscii(std::span<const std::uint8_t> frame, std::span<std::uint8_t> ascii) {
    const std::size_t length = frame.size() * 2 + 2;
    if (ascii.size() < length) return 0;
    std::size_t at = 0;
    ascii[at++] = StartMarker;
    for (std::uint8_t b : frame) {
        ascii[at++] = static_cast<std::uint8_t>(TetradBase + (b >> 4));
        ascii[at++] = static_cast<std::uint8_t>(TetradBase + (b & 15));
    }
    ascii[at++] = EndMarker;
    return at;
}

std::vector<std::uint8_t> TOwenHelper::FrameToAscii(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> ascii(frame.size() * 2 + 2);
    FrameToAscii(frame, ascii);
    return ascii;
}

std::size_t TOwenHelper::AsciiToFrame(std::span<const std::uint8_t> ascii, std::span<std::uint8_t> frame,
                                      std::string& error) {
    const std::size_t length = ascii.size();
    if (length < 3 || length % 2 != 0 || (length - 2) / 2 > frame.size()) {
        error = fmt::sprintf(OwenTexts::BadLength, static_cast<unsigned>(length));
        return 0;
    }
    if (ascii.front() != StartMarker || ascii.back() != EndMarker) {
        error = fmt::sprintf(OwenTexts::BadMarkers, unsigned{ascii.front()}, unsigned{ascii.back()});
        return 0;
    }
    for (std::size_t pos = 1; pos + 1 < length; ++pos) {
        const std::uint8_t c = ascii[pos];
        if (c < TetradBase || c > TetradBase + 15) {
            error = fmt::sprintf(OwenTexts::BadTetrad, unsigned{c}, static_cast<unsigned>(pos));
            return 0;
        }
        const std::uint8_t half = static_cast<std::uint8_t>(c - TetradBase);
        std::uint8_t& out = frame[(pos - 1) / 2];
        out = pos % 2 == 1 ? static_cast<std::uint8_t>(half << 4) : static_cast<std::uint8_t>(out | half);
    }
    return (length - 2) / 2;
}

std::uint16_t TOwenHelper::CalcCRC(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes)
        crc = static_cast<std::uint16_t>(CRCTable[(b ^ (crc >> 8)) & 0xFF] ^ (crc << 8));
    return crc;
}

bool TOwenHelper::IsPacketsForSameDevice(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                                         std::string& error) {
    if (in.size() >= 2 && out.size() >= 2 && in[0] == out[0] && (in[1] & 0xE0) == (out[1] & 0xE0))
        return true;
    error = OwenTexts::AddressMismatch;
    return false;
}

std::array<std::uint8_t, OwenHeaderSize> MakeOwenHeader(std::uint16_t address, std::uint8_t addressSize,
                                                        bool request, std::uint8_t dataSize,
                                                        std::uint16_t hash) {
    std::array<std::uint8_t, OwenHeaderSize> header{};
    if (addressSize == 8) {
        header[0] = static_cast<std::uint8_t>(address & 0xFF);
        header[1] = 0;
    } else {
        header[0] = static_cast<std::uint8_t>((address >> 3) & 0xFF);
        header[1] = static_cast<std::uint8_t>((address << 5) & 0xE0);
    }
    if (request) header[1] |= OwenRequestFlag;
    header[1] |= dataSize & 0x0F;
    header[2] = static_cast<std::uint8_t>(hash >> 8);
    header[3] = static_cast<std::uint8_t>(hash & 0xFF);
    return header;
}

std::vector<std::uint8_t> WithOwenCRC(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
    const std::uint16_t crc = TOwenHelper::CalcCRC(bytes);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

TVariant DecodeOwenInteger(std::span<const std::uint8_t> data, bool isUnsigned) {
    const std::uint64_t raw = BigEndian(data);
    switch (data.size()) {
        case 1:
            return isUnsigned ? TVariant(static_cast<std::uint8_t>(raw))
                              : TVariant(static_cast<std::int8_t>(raw));
        case 2:
            return isUnsigned ? TVariant(static_cast<std::uint16_t>(raw))
                              : TVariant(static_cast<std::int16_t>(raw));
        case 4:
            return isUnsigned ? TVariant(static_cast<std::uint32_t>(raw))
                              : TVariant(static_cast<std::int32_t>(raw));
        case 8:
            return isUnsigned ? TVariant(raw) : TVariant(static_cast<std::int64_t>(raw));
        default:
            return TVariant::Null();
    }
}

TVariant DecodeOwenFloat32(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return TVariant::Null();
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(data.first(4))));
    return TVariant(static_cast<double>(value));
}

TVariant DecodeOwenBool(std::span<const std::uint8_t> data) {
    if (data.empty()) return TVariant::Null();
    return TVariant(data[0] != 0);
}

TVariant DecodeOwenString(std::span<const std::uint8_t> data) {
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    std::string text(data.begin(), end);
    std::reverse(text.begin(), text.end());
    return TVariant(AnsiToUtf8(text));
}

std::string DecodeOwenNetError(std::uint8_t code) {
    for (const auto& e : NetErrors)
        if (e.Code == code) return e.Text;
    return OwenTexts::UnknownNetError;
}

}  // namespace orvik
