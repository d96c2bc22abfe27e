#pragma once
// The OPC UA library's user-visible texts: its log lines and the reasons they give.

namespace orvik {

namespace UaLibTexts {
inline constexpr const char* HelperStartFailed = "OPC UA: не удалось запустить процесс сервера: %s";
inline constexpr const char* NodeNotFound = "не найден исполняемый файл node";
inline constexpr const char* HelperMissing = "не найдена программа %s или её модули (scripts/setup)";
inline constexpr const char* OldPolicies =
    "OPC UA: включена политика Basic128Rsa15, расшифровка RSA PKCS#1 v1.5 разрешена "
    "(--security-revert=CVE-2023-46809)";
inline constexpr const char* SettingsRefused = "OPC UA: процесс сервера не принял настройки";
inline constexpr const char* StartFailed = "OPC UA: не удалось запустить сервер на порту %u: %s";
inline constexpr const char* Started = "OPC UA: сервер запущен, порт %u";
inline constexpr const char* HelperEnded = "процесс сервера завершился";
inline constexpr const char* NoAnswer = "нет ответа";
inline constexpr const char* CrashedStopped =
    "OPC UA: процесс сервера аварийно завершился (%s), сервер остановлен";
inline constexpr const char* CrashedRestart =
    "OPC UA: процесс сервера аварийно завершился (%s), перезапуск через %d с";
inline constexpr const char* Restarted = "OPC UA: сервер перезапущен, порт %u";
inline constexpr const char* RestartFailed =
    "OPC UA: не удалось перезапустить сервер: %s; следующая попытка через %d с";
inline constexpr const char* CertificateFailed = "OPC UA: не удалось создать сертификат сервера: %s";
// A file of the server's own certificate and key that cannot serve: the file, why, where it went.
// A new pair is made in its place.
inline constexpr const char* CertificateFileMoved =
    "OPC UA: файл %s непригоден (%s), перемещён в %s; создаётся новый сертификат сервера";
// A client's certificate refused: whose ("клиента" for an application, "пользователя" for a login),
// subject, thumbprint, then the folder it was put in or the reason.
inline constexpr const char* CertificateRejected =
    "OPC UA: сертификат %s \"%s\" (отпечаток %s) отклонён и помещён в папку %s";
inline constexpr const char* CertificateRefused = "OPC UA: сертификат %s \"%s\" (отпечаток %s) отклонён: %s";
inline constexpr const char* CertificateOfApplication = "клиента";
inline constexpr const char* CertificateOfUser = "пользователя";
// A login refused: its kind, the user (a certificate's subject), the client's address and the code
// the client was answered with. The password is never said.
inline constexpr const char* LoginRefused = "OPC UA: вход отклонён (%s), пользователь \"%s\", адрес %s: %s";
inline constexpr const char* LoginByPassword = "имя и пароль";
inline constexpr const char* LoginByCertificate = "сертификат пользователя";
inline constexpr const char* LoginAnonymous = "анонимный вход";
inline constexpr const char* LoginOther = "другой вид входа";
// A client refused at a cap: what ran out, the cap, the client's address and the code it was
// answered with.
inline constexpr const char* CapRefused = "OPC UA: клиент отклонён (%s, не больше %u), адрес %s: %s";
inline constexpr const char* CapSessions = "сеансов на сервере";
inline constexpr const char* CapSubscriptions = "подписок в сеансе";
// Refusals of one kind, user and address after the first line, said once the minute has passed.
inline constexpr const char* RefusalsRepeated = "%s (ещё отказов: %d)";
inline constexpr const char* ProcessEnded = "процесс завершился (%s)";
inline constexpr const char* NoFiles = "нет файлов";
inline constexpr const char* ExitCode = "код %d";
inline constexpr const char* ExitSignal = "сигнал %d";
inline constexpr const char* ExitState = "состояние %d";
// A library error as its log line, with what went wrong.
inline constexpr const char* Error = "OPC UA: %s";
inline constexpr const char* MessageTooLarge = "OPC UA: сообщение слишком велико";
// A frame from the helper that claims more than a frame may hold, or whose body is no JSON object.
inline constexpr const char* FrameLengthWrong = "OPC UA: неверная длина сообщения канала (%u)";
inline constexpr const char* FrameUnreadable = "OPC UA: сообщение канала не разобрано";
inline constexpr const char* ChannelFailed = "socketpair/pipe: %s";
// The folder under Objects when the caller names none.
inline constexpr const char* DefaultRootName = "Configuration";
}  // namespace UaLibTexts

}  // namespace orvik
